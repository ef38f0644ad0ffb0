// Odd command lines: empty, very long, with spaces or bytes beyond ASCII,
// naming a directory, or with the only dot in a parent directory. Each one
// either works or fails with a message and status 1, changing nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "front/file_names.h"
#include "rewrite/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOld = "store x\r\nuse y\r\n";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every file under `root` with its contents, and every directory, so that a
// failed run can be shown to have changed nothing at all.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  }
  return files;
}

// A working directory with a program beside a few directories.
void lay_out(const ScratchDir& dir) {
  fs::create_directories(dir / "work/sub");
  fs::create_directories(dir / "dir.d");
  write_file(dir / "work/test.prg", kOld);
  write_file(dir / "dir.d/test.prg", kOld);
}

TEST(BadCommandLine, FailuresSayWhyAndChangeNothing) {
  struct Case {
    std::string arg;
    std::string shown;  // the name in the not-found message
    std::string why;    // the reason on standard error, with the name as typed
  };
  const std::string missing = "No such file or directory";
  const std::string too_long = "File name too long";
  const std::vector<Case> cases = {
      {"", ".PRG", missing},
      {std::string(5000, 'a'), "AAAA" + std::string(4996, 'a') + ".PRG", too_long},
      {"sub/" + std::string(300, 'b'), "SUB/" + std::string(300, 'b') + ".PRG", too_long},
      // Longer than any path the system takes, though it names test.prg.
      {repeat("./", 2100) + "test", repeat("./", 2100) + "test.PRG", too_long},
      {"sub", "SUB.PRG", missing},
      {"sub/", "SUB/.PRG", missing},
      {".", "..PRG", missing},
      {"../dir.d", "../Dir.PRG", missing},
      {"no such file", "NO Such file.PRG", missing},
      {"caf\xc3\xa9 au lait", "CAF\xc3\xa9 au lait.PRG", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("argument of " + std::to_string(c.arg.size()) + " bytes: " + c.arg.substr(0, 40));
    // The names too long for POSIX are ones that Wine takes (Windows allows
    // 32,767 characters where long paths are enabled).
    if (kNamesIgnoreCase && c.why == too_long) continue;
    ScratchDir dir;
    lay_out(dir);
    const auto before = snapshot(dir.path);
    const RunOutput run = run_voke({c.arg}, {.cwd = dir / "work"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "\a\r\nFile \"" + c.shown +
                           "\" not found...\r\n\r\nFor help, type: VOKE HELP <CR>\r\n");
    EXPECT_EQ(run.err, "voke: " + input_names(c.arg).typed + ": " + c.why + "\n");
    EXPECT_EQ(snapshot(dir.path), before);
  }
}

TEST(BadCommandLine, OddButValidNamesWork) {
  struct Case {
    std::string arg;
    std::string input;   // where the program lies, from the scratch directory
    std::string backup;  // where its old text must end up
  };
  const std::string long_name(251, 'n');  // 255 bytes with its extension
  const std::vector<Case> cases = {
      {"my prog", "work/my prog.prg", "work/my prog.bak"},
      {"caf\xc3\xa9", "work/caf\xc3\xa9.prg", "work/caf\xc3\xa9.bak"},
      {"\xff\xfe\x80x", "work/\xff\xfe\x80x.prg", "work/\xff\xfe\x80x.bak"},
      {"../dir.d/test", "dir.d/test.prg", "dir.d/test.bak"},
      {"../dir.d/test.txt", "dir.d/test.prg", "dir.d/test.bak"},
      {long_name, "work/" + long_name + ".prg", "work/" + long_name + ".bak"},
      // A long path that the system still takes.
      {repeat("./", 1000) + "test", "work/test.prg", "work/test.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("argument of " + std::to_string(c.arg.size()) + " bytes: " + c.arg.substr(0, 40));
    // Windows names are UTF-16: bytes that are no UTF-8 name no file there.
    if (kNamesIgnoreCase && c.arg.starts_with("\xff")) continue;
    ScratchDir dir;
    lay_out(dir);
    write_file(dir / c.input, kOld);
    const RunOutput run = run_voke({c.arg}, {.cwd = dir / "work"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir / c.input), rewrite_bytes(kOld, RunSettings{}).output);
    EXPECT_EQ(read_file(dir / c.backup), kOld);
    EXPECT_FALSE(fs::exists(dir / "work/ZZZZZZZZ.ZZZ"));
  }
}

}  // namespace
}  // namespace voke::test

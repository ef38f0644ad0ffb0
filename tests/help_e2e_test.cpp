// The help screen as the built binary shows it.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "voke/help.h"

namespace voke::test {
namespace {

// A directory holding a program, its backup and the files a help request
// must not confuse with a name, so any change to them shows.
void write_fixture(const ScratchDir& dir) {
  write_file(dir / "HELP.PRG", "store 1 to x\r\n");
  write_file(dir / "help.bak", "old\r\n");
  write_file(dir / "ledger.prg", "use ledger\r\n");
}

void expect_fixture_untouched(const ScratchDir& dir) {
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"HELP.PRG", "help.bak", "ledger.prg"}));
  EXPECT_EQ(read_file(dir / "HELP.PRG"), "store 1 to x\r\n");
  EXPECT_EQ(read_file(dir / "help.bak"), "old\r\n");
  EXPECT_EQ(read_file(dir / "ledger.prg"), "use ledger\r\n");
}

// Arguments after HELP play no part; standard error names them.
TEST(HelpE2e, EveryWayOfAskingGivesTheSameScreen) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"help"}, ""},
      {{"Help"}, ""},
      {{"HELP"}, ""},
      {{"hELP"}, ""},
      {{"HELP", "u"}, "voke: ignored: u (help takes no other argument)\n"},
      {{"help", "u", "l"}, "voke: ignored: u l (help takes no other argument)\n"},
      {{"HELP", "ledger", "u", "l", "extra"},
       "voke: ignored: ledger u l extra (help takes no other argument)\n"},
  };
  const std::string want = help_screen(false);
  for (const Case& c : cases) {
    const auto& args = c.args;
    SCOPED_TRACE(args.empty() ? "(no argument)" : args[0] + " +" + std::to_string(args.size() - 1));
    ScratchDir dir;
    write_fixture(dir);
    const RunOutput run = run_voke(args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.err, c.err);
    expect_fixture_untouched(dir);
  }
}

TEST(HelpE2e, NamesThatOnlyBeginWithHelpAreFileNames) {
  struct Case {
    std::string arg, shown;
  };
  for (const Case& c : {Case{"HELPX", "HELPX.PRG"}, Case{"helpme", "HELPme.PRG"},
                        Case{"HELP.PRG", "HELP.PRG"}, Case{"help.txt", "HELP.PRG"}}) {
    SCOPED_TRACE(c.arg);
    ScratchDir dir;
    const RunOutput run = run_voke({c.arg}, {.cwd = dir.path});
    EXPECT_EQ(run.out, "\a\r\nFile \"" + c.shown +
                           "\" not found...\r\n\r\nFor help, type: VOKE HELP <CR>\r\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(list_dir(dir.path).empty());
  }
}

TEST(HelpE2e, HelpDotPrgIsRewrittenWhenItExists) {
  ScratchDir dir;
  write_file(dir / "HELP.PRG", "store date() to d\r\n");
  const RunOutput run = run_voke({"help.prg", "u"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with(progress_text(1)));
  EXPECT_EQ(read_file(dir / "HELP.PRG"), "STORE DATE() TO D\r\n\x1A");
  EXPECT_EQ(read_file(dir / "HELP.BAK"), "store date() to d\r\n");
}

// The name of a UTF-8 locale this machine has, or empty.
std::string utf8_locale() {
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    const bool have = std::setlocale(LC_CTYPE, name) != nullptr;
    std::setlocale(LC_CTYPE, saved.c_str());
    if (have) return name;
  }
  return {};
}

TEST(HelpE2e, Utf8LocaleDrawsTheBoxInUnicode) {
  const std::string locale = utf8_locale();
  if (locale.empty()) GTEST_SKIP() << "no UTF-8 locale installed";
  // The character set comes from LC_ALL, LC_CTYPE or LANG, whichever is set first.
  const std::vector<std::vector<std::string>> envs = {
      {"LC_ALL=" + locale},
      {"LC_ALL=", "LC_CTYPE=" + locale},
      {"LC_ALL=", "LC_CTYPE=", "LANG=" + locale},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(env.back());
    ScratchDir dir;
    const RunOutput run = run_voke({"help"}, {.cwd = dir.path, .env = env});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, help_screen(true));
    EXPECT_TRUE(list_dir(dir.path).empty());
  }
}

#ifndef _WIN32  // the locale; Windows goes by the code page (windows_test.cpp)
// A UTF-8 locale that is not installed still names the terminal's
// character set: the box is drawn for it.
TEST(HelpE2e, Utf8LocaleNotInstalledIsReadByItsName) {
  const std::vector<std::vector<std::string>> envs = {
      {"LC_ALL=xx_NOSUCH.UTF-8"},
      {"LC_ALL=", "LC_CTYPE=xx_NOSUCH.utf8"},
      {"LC_ALL=", "LC_CTYPE=", "LANG=xx_NOSUCH.UTF-8"},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(env.back());
    ScratchDir dir;
    const RunOutput run = run_voke({"help"}, {.cwd = dir.path, .env = env});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, help_screen(true));
  }
}
#endif

TEST(HelpE2e, OtherLocalesKeepCodePage437) {
  for (const std::string env : {"LC_ALL=C", "LC_ALL=POSIX", "LC_ALL=no_SUCH.locale"}) {
    SCOPED_TRACE(env);
    ScratchDir dir;
    const RunOutput run = run_voke({}, {.cwd = dir.path, .env = {env}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, help_screen(false));
  }
}

}  // namespace
}  // namespace voke::test

// The parts of the end-to-end helpers that need no process of their own:
// files, directories and the texts the tests expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "e2e_support.h"

namespace voke::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  // Whole buffers at a time: the fault tests read files of megabytes, often,
  // also in unoptimised sanitizer builds.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_for_more_names(const std::filesystem::path& dir, std::size_t names) {
  for (int tries = 0; tries < 2000; ++tries) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    if (n > names) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool names_differ_only_in_case(std::vector<std::string> names, const std::string& also) {
  if (!also.empty()) names.push_back(also);
  const auto upper = [](std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] != names[j] && upper(names[i]) == upper(names[j])) return true;
    }
  }
  return false;
}

std::string progress_text(unsigned long lines) {
  std::string text = "\r\n\r\nChecking line: ";
  for (unsigned long i = 1; i <= lines; ++i) {
    const std::string digits = std::to_string(i);
    text += digits;
    text.append(digits.size(), '\b');
  }
  return text;
}

std::string big_program(std::size_t bytes, std::string_view tag) {
  static constexpr std::string_view kLines[] = {
      "store date() to d%\r\n",
      "\tIF Upper(cName) = \"SMITH%\" && check the name\r\n",
      "* Comment line % with a tab\there\r\n",
      "   replace all Qty with Qty*2 %\r\n",
      "? 'say \"hi\"' + Trim(c%)\r\n",
      "DO WHILE .NOT. EOF()\r\n",
      "   SKIP %\r\n",
      "ENDDO\r\n",
  };
  std::string text;
  text.reserve(bytes + 128);
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    const std::string_view line = kLines[n % std::size(kLines)];
    const std::size_t mark = line.find('%');
    if (mark == std::string_view::npos) {
      text += line;
      continue;
    }
    text += line.substr(0, mark);
    text += tag;
    text += std::to_string(n);
    text += line.substr(mark + 1);
  }
  return text;
}

void expect_backup_refused(const ScratchDir& dir, const std::string& old) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"x"}, std::vector<std::string>{"--quiet", "--", "x"}}) {
    const RunOutput run = run_voke(args, {.cwd = dir.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "voke: X.PRG: is the same file as its backup X.BAK; nothing changed\n");
    EXPECT_EQ(read_file(dir / "X.PRG"), old);
    EXPECT_EQ(read_file(dir / "X.BAK"), old);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"X.BAK", "X.PRG"}));
  }
}

}  // namespace voke::test

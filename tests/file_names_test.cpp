// How an argument becomes the input's name and the backup's name.
#include "front/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace voke {
namespace {

TEST(FileNames, UpcaseFirstFour) {
  struct Case {
    std::string_view arg, want;
  };
  const Case cases[] = {
      {"test", "TEST"},       {"myprog.prg", "MYPRog.prg"},
      {"helpme", "HELPme"},   {"hELP", "HELP"},
      {"ab", "AB"},           {"", ""},
      {"a.b.c", "A.B.c"},     {"../dir/test", "../Dir/test"},
      {"\xE4xyz", "\xE4XYZ"},  // bytes 128-255 are no letters
      {"z{`a", "Z{`A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(upcase_first_four(c.arg), c.want);
  }
}

// What a terminal is shown of a name: bytes that would drive it escaped,
// text in any code page as it is.
TEST(FileNames, TerminalSafe) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain/NAME.PRG", "plain/NAME.PRG"},
      {"my file.prg", "my file.prg"},
      {"back\\slash", "back\\slash"},
      {"evil\x1B]0;PWNED\x07.prg", "evil\\033]0;PWNED\\a.prg"},
      {"clr\x1B[2J\x1B[H", "clr\\033[2J\\033[H"},
      {"cr\rfake", "cr\\rfake"},
      {"tab\tnl\nbs\bff\fvt\v", "tab\\tnl\\nbs\\bff\\fvt\\v"},
      {std::string_view("nul\0x", 5), "nul\\000x"},
      {"del\x7F", "del\\177"},
      {"c1\x9B" "31m", "c1\\233" "31m"},              // a raw CSI
      {"c1\xC2\x9B" "31m", "c1\\302\\233" "31m"},  // the CSI in UTF-8
      {"caf\xC3\xA9 \xC5\x9B \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xC5\x9B \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"lat\xE9 cp437\xA4", "lat\xE9 cp437\xA4"},  // other code pages' letters
      {"cut\xC5", "cut\xC5"},                      // a sequence cut short
      {"cut\xC2", "cut\xC2"},
      {"over\xC0\x9B", "over\xC0\\233"},          // an overlong form is no letter
      {"sur\xED\xA0\x80", "sur\xED\xA0\\200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(terminal_safe(c.in), c.want);
  }
  EXPECT_EQ(terminal_safe("a\nb\r\n", true), "a\nb\\r\n");
}

TEST(FileNames, NormaliseExtension) {
  struct Case {
    std::string_view name, ext, want;
  };
  const Case cases[] = {
      {"TEST", "PRG", "TEST.PRG"},
      {"TEST.TXT", "PRG", "TEST.PRG"},
      {"TEST.PRG", "PRG", "TEST.PRG"},
      {"TEST.PRG", "BAK", "TEST.BAK"},
      {"test.prg", "BAK", "test.BAK"},
      {"TEST.P", "PRG", "TEST.PRG"},
      {"test.", "PRG", "test.PRG"},
      {"test.longer", "PRG", "test.PRG"},
      {"a.b.c", "PRG", "a.b.PRG"},
      // Only the last path component is looked at.
      {"../dir/test", "PRG", "../dir/test.PRG"},
      {"./test", "PRG", "./test.PRG"},
      {"dir.d/test", "PRG", "dir.d/test.PRG"},
      {"a/b.c/d.e", "BAK", "a/b.c/d.BAK"},
      // A leading dot starts a name, not an extension.
      {".hidden", "PRG", ".hidden.PRG"},
      {"dir/.hidden", "BAK", "dir/.hidden.BAK"},
      {".a.b", "PRG", ".a.PRG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " with " << c.ext);
    EXPECT_EQ(normalise_extension(c.name, c.ext), c.want);
  }
}

TEST(FileNames, NamesOfAnyLength) {
  const std::string name = "sub/" + std::string(300, 'n');
  EXPECT_EQ(normalise_extension(name, "PRG"), name + ".PRG");
  EXPECT_EQ(normalise_extension(name + ".x", "BAK"), name + ".BAK");
}

TEST(FileNames, BackupNameFor) {
  struct Case {
    std::string_view found, want;
  };
  const Case cases[] = {
      {"TEST.PRG", "TEST.BAK"},
      {"test.prg", "test.bak"},
      {"Test.prg", "Test.bak"},
      {"test.Prg", "test.BAK"},
      {"test.prG", "test.BAK"},
      {"DIR/TEST.prg", "DIR/TEST.bak"},
      {"dir.D/test.prg", "dir.D/test.bak"},
      {"../x.PRG", "../x.BAK"},
      {"test", "test.BAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    EXPECT_EQ(backup_name_for(c.found), c.want);
  }
}

TEST(FileNames, EqualIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"TEST.PRG", "test.prg", true},
      {"Test.Prg", "tEST.pRG", true},
      {"", "", true},
      {"\xE4", "\xE4", true},
      {"test.prg", "test.prh", false},
      {"test.prg", "test.prg ", false},
      {"test", "", false},
      // Codes 32 apart that are not letters are different characters.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC4", "\xE4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.want);
    EXPECT_EQ(equal_ignoring_case(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace voke

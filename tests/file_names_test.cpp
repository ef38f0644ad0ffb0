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

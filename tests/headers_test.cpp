// The run's header cache: directories from --include and INCLUDE, and one
// cache shared by the files of a run on several threads.
#include "front/headers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "front/platform_common.h"

namespace voke::test {
namespace {

TEST(Headers, SearchDirectories) {
  EXPECT_EQ(header_dirs({"a", "b"}, nullptr), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(header_dirs({}, ""), std::vector<std::string>{});
#ifdef _WIN32
  // A drive's ':' is no separator there.
  EXPECT_EQ(header_dirs({"a"}, "C:\\clipper\\include;;D:inc;"),
            (std::vector<std::string>{"a", "C:\\clipper\\include", "D:inc"}));
#else
  EXPECT_EQ(header_dirs({"a"}, "/x:/y;;z:"), (std::vector<std::string>{"a", "/x", "/y", "z"}));
#endif
}

// Names that Windows opens as a device, a pipe or a network share (whose
// server would get the user's credentials): never opened as headers there.
TEST(Headers, WindowsDeviceNames) {
  struct Case {
    const char* path;
    bool device;
  };
  const Case cases[] = {
      {"CON", true},         {"con.ch", true},       {"inc/Nul.CH", true},
      {"inc\\com1.ch", true}, {"LPT9", true},         {"AUX .ch", true},
      {"C:PRN", true},       {"COM1:", true},        {"conin$", true},
      {"\\\\srv\\s\\a.ch", true}, {"//srv/s/a.ch", true}, {"\\/.\\pipe\\x", true},
      {"console.ch", false}, {"com10.ch", false},    {"inc/com.ch", false},
      {"C:\\inc\\a.ch", false}, {"/usr/include/x.ch", false}, {"lpt.ch", false},
      {"", false},           {"a/../b.ch", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_windows_device(c.path), c.device) << c.path;
  }
}

// Headers not found are named in the order the includes come in, those of
// an included header where it is included.
TEST(Headers, MissingOnesNamedInTheOrderOfTheIncludes) {
  ScratchDir dir;
  write_file(dir / "a.ch", "#include \"x.ch\"\r\n#include \"c.ch\"\r\n#include \"y.ch\"\r\n");
  write_file(dir / "c.ch", "#include \"m.ch\"\r\n#include \"a.ch\"\r\n");
  HeaderSearch search;
  std::string errors;
  unsigned char buffer[256];
  ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &errors};
  FileHeaders file{&search, (dir / "f.prg").string(), &sink, {}, {}};
  DefineNames names;
  EXPECT_FALSE(include_for_file(&file, "a.ch", names));
  sink_drain(sink);
  std::string want;
  for (const char* header : {"x.ch", "m.ch", "y.ch"}) {
    want += "voke: " + (dir / "f.prg").string() + ": " + header_missing_text(header) + "\n";
  }
  EXPECT_EQ(errors, want);
}

TEST(Headers, OneCacheForTheFilesOfARunOnSeveralThreads) {
  ScratchDir dir;
  write_file(dir / "common.ch", "#define Common\r\n#include \"inner.ch\"\r\n");
  write_file(dir / "inner.ch", "#define Inner\r\n");
  HeaderSearch search;
  constexpr int kThreads = 8;
  std::vector<DefineNames> names(kThreads);
  std::vector<std::string> errors(kThreads);
  StartTogether ready(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      unsigned char buffer[256];
      ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &errors[i]};
      FileHeaders file{&search, (dir / ("f" + std::to_string(i) + ".prg")).string(), &sink, {}, {}};
      ready.arrive_and_wait();
      EXPECT_TRUE(include_for_file(&file, "common.ch", names[i]));
      EXPECT_EQ(include_for_file(&file, i % 2 == 0 ? "inner.ch" : "gone.ch", names[i]), i % 2 == 0);
      sink_drain(sink);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(names[i].names.size(), 2u);
    EXPECT_EQ(names[i].names.count("Common"), 1u);
    EXPECT_EQ(names[i].names.count("Inner"), 1u);
    EXPECT_EQ(errors[i], i % 2 == 0 ? ""
                                    : "voke: " + (dir / ("f" + std::to_string(i) + ".prg")).string() +
                                          ": header \"gone.ch\" not found; words it may define are "
                                          "kept as written (give --include=DIR)\n");
  }
  // Each header was read once.
  EXPECT_EQ(search.read.size(), 2u);
}

// Headers that reach each other by many spellings, or one header by many
// paths: each file is read once, each missing header named once, so neither
// the time nor the memory grows with the number of ways to reach them (both
// were once exponential in the depth), and headers nest to any depth.
TEST(Headers, EachFileReadOnceHoweverItIsReached) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "inc");
  // Itself, by two spellings that grow with every level.
  write_file(dir / "inc" / "self.ch",
             "#include \"./self.ch\"\r\n#include \"../inc/self.ch\"\r\n#define Self 1\r\n");
  // A chain in which each header includes the next twice; the last one
  // includes a header that is nowhere.
  constexpr int kChain = 40;
  for (int i = 0; i < kChain; ++i) {
    const std::string next = "#include \"d" + std::to_string(i + 1) + ".ch\"\r\n";
    write_file(dir / "inc" / ("d" + std::to_string(i) + ".ch"), next + next);
  }
  write_file(dir / "inc" / ("d" + std::to_string(kChain) + ".ch"),
             "#define Deep\r\n#include \"gone.ch\"\r\n");
  // A ring of a hundred, each including the next: every one reaches all
  // the others, deeper than any bound on nesting would allow.
  constexpr int kRing = 100;
  for (int i = 0; i < kRing; ++i) {
    write_file(dir / "inc" / ("r" + std::to_string(i) + ".ch"),
               "#define R" + std::to_string(i) + "\r\n#include \"r" +
                   std::to_string((i + 1) % kRing) + ".ch\"\r\n");
  }
  struct Case {
    const char* header;
    bool found;
    std::size_t files;
    const char* name;
    std::string errors;
  };
  const Case cases[] = {
      {"self.ch", true, 1, "Self", ""},
      {"r0.ch", true, kRing, "R99", ""},
      {"d0.ch", false, kChain + 1, "Deep",
       "voke: " + (dir / "m.prg").string() +
           ": header \"gone.ch\" not found; words it may define are kept as written (give "
           "--include=DIR)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    HeaderSearch search;
    search.dirs = {(dir / "inc").string()};
    std::string errors;
    unsigned char buffer[256];
    ByteSink sink{buffer, 0, sizeof buffer, flush_to_string, &errors};
    FileHeaders file{&search, (dir / "m.prg").string(), &sink, {}, {}};
    DefineNames names;
    EXPECT_EQ(include_for_file(&file, c.header, names), c.found);
    sink_drain(sink);
    EXPECT_EQ(search.read.size(), c.files);
    EXPECT_EQ(names.names.count(c.name), 1u);
    EXPECT_EQ(errors, c.errors);
  }
}

}  // namespace
}  // namespace voke::test

// The run's header cache: directories from --include and INCLUDE, and one
// cache shared by the files of a run on several threads.
#include "front/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace voke::test {
namespace {

TEST(Headers, SearchDirectories) {
  EXPECT_EQ(header_dirs({"a", "b"}, nullptr), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(header_dirs({"a"}, "/x:/y;;z:"), (std::vector<std::string>{"a", "/x", "/y", "z"}));
  EXPECT_EQ(header_dirs({}, ""), std::vector<std::string>{});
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
      FileHeaders file{&search, (dir / ("f" + std::to_string(i) + ".prg")).string(), &sink, {}};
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

}  // namespace
}  // namespace voke::test

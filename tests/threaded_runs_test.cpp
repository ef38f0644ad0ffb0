// Runs of different files on several threads of one process share nothing:
// each run owns its buffers, its reader and writer and its sinks. Under the
// ThreadSanitizer preset a shared buffer or a static shows up as a race here;
// in the other builds a mix-up shows up as wrong bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "front/file_names.h"
#include "front/modes.h"
#include "front/platform.h"
#include "front/run.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

namespace fs = std::filesystem;

// The results of one request: what went to each of the two descriptors.
struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run_in_process(const fs::path& dir, std::string_view tag, const Request& request) {
  const fs::path out_path = dir / ("out-" + std::string(tag));
  const fs::path err_path = dir / ("err-" + std::string(tag));
  const FileHandle out_file = open_output_file(out_path);
  const FileHandle err_file = open_output_file(err_path);
  Outcome o;
  if (out_file != kNoFile && err_file != kNoFile) o.status = run_request(request, out_file, err_file);
  close_file(out_file);
  close_file(err_file);
  o.out = read_file(out_path);
  o.err = read_file(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return o;
}

// The working directory is the process's, and the in-place runs put their
// temporary file there; the test moves into its scratch directory meanwhile.
struct InDirectory {
  explicit InDirectory(const fs::path& dir) : saved(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(saved); }
  fs::path saved;
};

TEST(ThreadedRuns, RewriteCheckDiffAndFilterOnSeveralThreadsAtOnce) {
  ScratchDir dir;
  const InDirectory here(dir.path);
  constexpr int kFiles = 12;
  std::vector<std::string> names, olds;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("file" + std::to_string(i) + ".prg");
    // Several read and write blocks for some, one for others, all different.
    const std::size_t size = i % 2 == 0 ? 600'000 + 1000 * static_cast<std::size_t>(i) : 5000;
    olds.push_back(big_program(size, "f" + std::to_string(i) + "_"));
    write_file(dir / names.back(), olds.back());
  }
  auto request = [&](Mode mode, int i) {
    Request r;
    r.mode = mode;
    r.quiet = true;
    r.files = {names[i]};
    return r;
  };
  // What check, diff and the filter give when each runs alone.
  std::vector<Outcome> alone_check, alone_diff, alone_stdout;
  for (int i = 0; i < kFiles; ++i) {
    alone_check.push_back(run_in_process(dir.path, "alone", request(Mode::check, i)));
    alone_diff.push_back(run_in_process(dir.path, "alone", request(Mode::diff, i)));
    alone_stdout.push_back(run_in_process(dir.path, "alone", request(Mode::to_stdout, i)));
    ASSERT_EQ(alone_check.back().status, 1);
    ASSERT_EQ(alone_diff.back().status, 1);
    ASSERT_TRUE(alone_stdout.back().out == rewrite_bytes(olds[i], RunSettings{}).output);
  }

  // Each thread takes its own file through every mode, the threads at once
  // and each at its own step: check, diff, filter, then a rewrite in place
  // (with the modes' summary line, or the classic counter and report),
  // then a check that finds it tidy.
  std::vector<std::vector<Outcome>> got(kFiles);
  std::vector<std::string> classic_console(kFiles);
  StartTogether ready(kFiles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      const std::string tag = std::to_string(i);
      got[i].push_back(run_in_process(dir.path, tag, request(Mode::check, i)));
      got[i].push_back(run_in_process(dir.path, tag, request(Mode::diff, i)));
      got[i].push_back(run_in_process(dir.path, tag, request(Mode::to_stdout, i)));
      if (i % 3 == 0) {
        std::string& text = classic_console[i];
        unsigned char buffer[512];
        ByteSink console{buffer, 0, sizeof buffer, flush_to_string, &text};
        const InputNames in = input_names(names[i]);
        std::string error_text;
        unsigned char error_buffer[512];
        ByteSink errors{error_buffer, 0, sizeof error_buffer, flush_to_string, &error_text};
        Session session;
        const int status = rewrite_in_place(in.built, in.typed, RunSettings{}, console, session,
                                            {.errors = &errors});
        sink_drain(errors);
        EXPECT_EQ(error_text, "");
        sink_drain(console);
        got[i].push_back(Outcome{status, "", ""});
      } else {
        got[i].push_back(run_in_process(dir.path, tag, request(Mode::in_place, i)));
      }
      got[i].push_back(run_in_process(dir.path, tag, request(Mode::check, i)));
    });
  }
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(names[i]);
    const std::vector<Outcome>& g = got[i];
    ASSERT_EQ(g.size(), 5u);
    EXPECT_EQ(g[0].status, 1);
    EXPECT_EQ(g[0].out, alone_check[i].out);
    EXPECT_EQ(g[1].status, 1);
    EXPECT_TRUE(g[1].out == alone_diff[i].out);  // not EXPECT_EQ: megabytes on a failure
    EXPECT_EQ(g[2].status, 0);
    EXPECT_TRUE(g[2].out == alone_stdout[i].out);
    EXPECT_EQ(g[3].status, 0) << g[3].err;
    EXPECT_EQ(g[3].err, "");
    if (i % 3 == 0) {
      const RewriteResult r = rewrite_bytes(olds[i], RunSettings{});
      EXPECT_TRUE(classic_console[i].starts_with(r.console));
      EXPECT_NE(classic_console[i].find("Stats:"), std::string::npos);
    } else {
      EXPECT_TRUE(g[3].out.starts_with(names[i] + ": ")) << g[3].out;
    }
    EXPECT_EQ(g[4].status, 0);
    EXPECT_EQ(g[4].out, "");
    for (const Outcome& o : g) EXPECT_EQ(o.err, "");
    EXPECT_TRUE(read_file(dir / names[i]) == alone_stdout[i].out);
    EXPECT_TRUE(read_file(dir / backup_name_for(names[i])) == olds[i]);
  }
  EXPECT_FALSE(fs::exists(dir / kTempName));
}

}  // namespace
}  // namespace voke::test

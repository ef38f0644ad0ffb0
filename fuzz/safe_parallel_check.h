// The safe reading of one text on several threads beside the reading on
// one, in memory, for the tests and the fuzz targets: the output, the
// console, the counts, the names the text ends with, and every header
// asked for, in order, must be the same.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "front/safe_parallel_run.h"
#include "rewrite/rewrite.h"
#include "rewrite/safe_scanner.h"
#include "voke/rewrite.h"

namespace voke::check {

/// Headers served from memory by name, with a log of each question asked:
/// what a real header search would write to the console comes in this order.
struct LoggedHeaders {
  std::map<std::string, std::vector<std::string>, std::less<>> known;
  std::string log;
};

inline bool logged_include(void* context, std::string_view header, DefineNames& names) {
  auto& h = *static_cast<LoggedHeaders*>(context);
  const auto found = h.known.find(header);
  h.log.append(header).append(found != h.known.end() ? " found\n" : " missing\n");
  if (found == h.known.end()) return false;
  for (const std::string& n : found->second) add_define_name(names, n);
  return true;
}

struct SafeRun {
  RewriteResult result;
  std::string headers_log;
  std::size_t names = 0;
  bool header_missing = false;
  bool keep_all = false;
};

/// The safe reading of `raw`, on one thread when `layout` is null, reading
/// `read_block` bytes at a time, with `headers` (copied) behind #include.
inline SafeRun safe_run(std::string_view raw, RunSettings settings, SafeOptions options,
                        LoggedHeaders headers, const ParallelLayout* layout,
                        std::size_t read_block, const ScanImplementation* scanner = nullptr) {
  struct Job {
    MemoryInput input;
    SafeOptions options;
    DefineNames names;
    const ParallelLayout* layout;
  } job{{raw, read_block == 0 ? 1 : read_block}, options, {}, layout};
  job.options.include = logged_include;
  job.options.include_context = &headers;
  SafeRun run;
  run.result = rewrite_in_memory(
      settings,
      [](Rewrite& rw, void* context) {
        auto& j = *static_cast<Job*>(context);
        if (j.layout == nullptr) {
          std::string buffer(j.input.block_size, '\0');
          safe_scan_source(rw, j.options, j.names, read_memory, &j.input,
                           reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
          return;
        }
        RewriteSetup setup;
        setup.settings = rw.settings;
        setup.output = rw.output;
        setup.counter = rw.counter;
        setup.scanner = rw.scanner;
        safe_rewrite_parallel(setup, j.options, j.names, read_memory, &j.input, *j.layout,
                              rw.counters);
      },
      &job, scanner);
  run.headers_log = std::move(headers.log);
  run.names = job.names.names.size();
  run.header_missing = job.names.header_missing;
  run.keep_all = job.names.keep_all;
  return run;
}

/// What differs between two runs; empty when nothing does.
inline std::string safe_runs_differ(const SafeRun& a, const SafeRun& b) {
  const RunCounters& x = a.result.counters;
  const RunCounters& y = b.result.counters;
  if (a.result.output != b.result.output) return "output";
  if (a.result.console != b.result.console) return "console";
  if (x.lines != y.lines || x.comment_lines != y.comment_lines ||
      x.words_analysed != y.words_analysed || x.commands_converted != y.commands_converted) {
    return "counts";
  }
  if (a.headers_log != b.headers_log) return "headers asked";
  if (a.names != b.names || a.header_missing != b.header_missing || a.keep_all != b.keep_all) {
    return "names";
  }
  return {};
}

}  // namespace voke::check

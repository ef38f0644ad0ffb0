// The scan on several threads against the scan on one, byte for byte: the
// rewritten text, the console text and the counts. The steering bytes give
// the chunk size (1 to 1024 bytes, so chunk edges fall everywhere: inside a
// CR LF pair, in quoted text, after a first '&', in a word), the number of
// workers and how many chunks may be in flight; reads come in sizes of
// their own. Every version of the scanner this processor runs takes part.
// The safe reading is held to its run on one thread the same way, the
// headers it asks for and the names it ends with included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front/parallel_run.h"
#include "fuzz_common.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/rewrite.h"
#include "safe_parallel_check.h"
#include "voke/rewrite.h"

namespace {

using voke::fuzz::check;

bool same(const voke::RewriteResult& a, const voke::RewriteResult& b, bool console) {
  return a.output == b.output && (!console || a.console == b.console) &&
         a.counters.lines == b.counters.lines &&
         a.counters.comment_lines == b.counters.comment_lines &&
         a.counters.words_analysed == b.counters.words_analysed &&
         a.counters.commands_converted == b.counters.commands_converted;
}

struct Job {
  voke::MemoryInput input;
  voke::ParallelLayout layout;
  bool console;
  const voke::ScanImplementation* scanner;
};

voke::RewriteResult parallel(Job job, voke::RunSettings settings) {
  return voke::rewrite_in_memory(
      settings,
      [](voke::Rewrite& rw, void* context) {
        auto& j = *static_cast<Job*>(context);
        voke::RewriteSetup setup;
        setup.settings = rw.settings;
        setup.output = rw.output;
        setup.counter = j.console ? rw.counter : nullptr;
        setup.scanner = j.scanner;
        check(voke::rewrite_parallel(setup, voke::read_memory, &j.input, j.layout, rw.counters) ==
                  voke::ScanResult::ok,
              "an in-memory scan on several threads succeeds");
      },
      &job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voke::fuzz::OwnCopy input(data, size);
  const voke::fuzz::Steering s = voke::fuzz::steer(input.view());
  const unsigned first = size != 0 ? data[0] : 0;

  for (const voke::ScanImplementation* scanner : voke::scan_implementations()) {
    const voke::RewriteResult one = voke::rewrite_bytes(s.text, s.settings, 65536, scanner);
    Job job{{s.text, 1 + (s.block_size * 7) % 997}, {}, true, scanner};
    job.layout.workers = 1 + ((first >> 2) & 7);
    job.layout.chunk_size = s.block_size;
    job.layout.in_flight = (first >> 5) & 3;  // 0: the default
    check(same(parallel(job, s.settings), one, true), "several threads and one agree");
    job.console = false;
    job.input.rest = s.text;
    check(same(parallel(job, s.settings), one, false), "several threads agree without a counter");

    voke::check::LoggedHeaders headers;
    headers.known["a.ch"] = {"Aa", "DO"};
    const voke::check::SafeRun safe_one =
        voke::check::safe_run(s.text, s.settings, {}, headers, nullptr, 65536, scanner);
    const voke::check::SafeRun safe_many = voke::check::safe_run(
        s.text, s.settings, {}, headers, &job.layout, 1 + (s.block_size * 7) % 997, scanner);
    check(voke::check::safe_runs_differ(safe_many, safe_one).empty(),
          "the safe reading on several threads and on one agree");
  }
  return 0;
}

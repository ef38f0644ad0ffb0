// The scan on several threads against the scan on one, byte for byte: the
// rewritten text, the console text and the counts. The steering bytes give
// the chunk size (1 to 1024 bytes, so chunk edges fall everywhere: inside a
// CR LF pair, in quoted text, after a first '&', in a word), the number of
// workers and how many chunks may be in flight; reads come in sizes of
// their own. Every version of the scanner this processor runs takes part.
// The same layouts make the unified diff, which must be the one-text diff
// byte for byte, and run the probe for text --safe keeps, which must find
// what it finds over the whole text at once. The safe reading is held to
// its run on one thread the same way, the headers it asks for and the
// names it ends with included.
// The same scan with --indent as its stage gives the filter's bytes over the
// whole text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "front/indent_stage.h"
#include "front/parallel_run.h"
#include "front/unified_diff.h"
#include "fuzz_common.h"
#include "rewrite/kept_text_probe.h"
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

std::string one_text_diff(std::string_view raw, const std::string& rewritten) {
  std::string text;
  unsigned char buffer[4096];
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &text};
  voke::write_unified_diff(sink, "X.PRG", raw, rewritten);
  voke::sink_drain(sink);
  return text;
}

// The diff made on several threads, with the probe beside it.
std::string parallel_diff(Job job, voke::RunSettings settings, std::string_view raw,
                          bool& kept) {
  std::string text;
  unsigned char buffer[64];
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &text};
  voke::DiffJoin join(sink, "X.PRG");
  voke::ChunkTasks tasks;
  tasks.diff = &join;
  tasks.probe = true;
  voke::RewriteSetup setup;
  setup.settings = settings;
  setup.scanner = job.scanner;
  voke::RunCounters counters;
  check(voke::rewrite_parallel(setup, voke::read_memory, &job.input, job.layout, counters,
                               &tasks) == voke::ScanResult::ok,
        "a diff on several threads succeeds");
  check(tasks.text_size <= raw.size(), "the text read is within the input");
  join.add_tail(tasks.old_rest + std::string(raw.substr(tasks.text_size)), tasks.new_rest);
  const bool differ = join.finish();
  voke::sink_drain(sink);
  check(differ == !text.empty(), "a diff is written when the texts differ");
  kept = tasks.kept_text;
  return text;
}

// --indent on several threads, into `text` and `messages`: each chunk's lines
// laid out beside its scan, the levels followed in order.
void indent_on_threads(std::string_view raw, voke::RunSettings settings, voke::IndentStyle style,
                       const voke::ParallelLayout& base, std::string& text,
                       std::string& messages) {
  unsigned char out_buffer[509];
  unsigned char message_buffer[97];
  voke::ByteSink out{out_buffer, 0, sizeof out_buffer, voke::flush_to_string, &text};
  voke::ByteSink notes{message_buffer, 0, sizeof message_buffer, voke::flush_to_string,
                       &messages};
  voke::IndentedSink indented;
  voke::indented_sink_begin(indented, style, out, &notes, "f.prg", 331);
  voke::IndentStage stage;
  voke::indent_stage_begin(stage, indented, style);
  voke::ParallelLayout layout = base;
  layout.stage = &stage.stage;
  voke::RewriteSetup setup;
  setup.settings = settings;
  setup.output = &indented.input;
  voke::MemoryInput input{raw, 1 + (base.chunk_size * 5) % 1013};
  voke::RunCounters counters;
  check(voke::rewrite_parallel(setup, voke::read_memory, &input, layout, counters) ==
            voke::ScanResult::ok,
        "an indented scan on several threads succeeds");
  voke::indent_stage_end(stage);
  voke::indented_sink_end(indented);
  voke::sink_drain(out);
  voke::sink_drain(notes);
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

    job.input.rest = s.text;
    bool kept = false;
    check(parallel_diff(job, s.settings, s.text, kept) == one_text_diff(s.text, one.output),
          "the diff on several threads is the one-text diff");
    voke::KeptTextProbe whole;
    const std::size_t end = std::min(s.text.find('\x1A'), s.text.size());
    voke::probe_kept_text(whole, reinterpret_cast<const unsigned char*>(s.text.data()), end);
    check(kept == whole.found, "the probe on several threads finds what it finds at once");
  }

  // Re-indentation as a stage of the same scan gives the filter's bytes
  // and messages over the whole text.
  const voke::IndentStyle style =
      (first & 0x80) != 0 ? voke::IndentStyle{1, true} : voke::IndentStyle{1 + (first >> 4) % 8, false};
  const std::string plain = voke::rewrite_bytes(s.text, s.settings).output;
  std::string want_messages;
  const std::string want = voke::indent_bytes(plain, s.text, style, &want_messages, "f.prg");
  voke::ParallelLayout layout;
  layout.workers = 1 + ((first >> 2) & 3);
  layout.chunk_size = s.block_size;
  layout.in_flight = (first >> 5) & 3;
  std::string got;
  std::string got_messages;
  indent_on_threads(s.text, s.settings, style, layout, got, got_messages);
  check(got == want, "indented on several threads as over the whole text");
  check(got_messages == want_messages, "the same unbalanced lines named");
  return 0;
}

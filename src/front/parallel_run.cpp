// The threads of a scan on several threads:
// - the calling thread reads the file into a ring of chunk buffers, each
//   filled up to the chunk size and cut just past its last line end, the
//   rest carried to the front of the next; a line longer than a buffer it
//   scans itself, once everything before it is written;
// - the workers take the chunks in order; for each, the first pass gives
//   the end mode for every start mode, the chain from the chunk before gives
//   its start mode, and the second pass rewrites it into the chunk's own
//   output buffer;
// - the worker that finishes the first chunk not yet written writes it (it
//   is still in that worker's cache) and every chunk after it that is done,
//   in order, adds their counts and makes the console's counter text;
// - a stage with a step in order (re-indentation's levels) has each worker
//   take that step for its chunk once the chunk before has had it, then
//   finish its chunk beside the others before it goes out.
// Every byte goes through the same scanner as on one thread, started where
// one thread would be at that line, so the result is the same. The number
// of chunks in flight is fixed, and with it the memory.
#include "front/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "front/platform.h"
#include "front/slot_ring.h"
#include "front/unified_diff.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/kept_text_probe.h"
#include "rewrite/line_facts.h"
#include "rewrite/parallel_scan.h"
#include "rewrite/rewrite.h"
#include "voke/line_counter.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// Room in front of a chunk (the byte before it is read and must not be a
// CR) and behind it (the scanner reads past the end).
constexpr std::size_t kFront = 64;
constexpr std::size_t kBack = kScanPadding + 64;  // a held CR may come in front of a chunk too

// Output in a chunk's own buffer: at most two bytes a raw byte (an LF on its
// own gets a CR), plus the scanner's overrun.
constexpr std::size_t kOutSlack = 4096;

// Room for a chunk's counter text: a count's digits and as many backspaces
// a line, some 150 KiB for 256 KiB of program text; a chunk of more, short
// lines has its text made as it is written.
constexpr std::size_t kConsoleRoom = std::size_t{256} * 1024;

bool refuse_more(void*, const unsigned char*, std::size_t) { return false; }

// A probe back at the start of a line, keeping what it found.
void restart(KeptTextProbe& probe) {
  const bool found = probe.found;
  probe = KeptTextProbe{};
  probe.found = found;
}

// The scanner's wide loads and stores are quickest on cache-line boundaries;
// each buffer has a line's worth more than it needs, to start on one.
constexpr std::size_t kLine = 64;

unsigned char* on_line(unsigned char* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return p + ((kLine - at % kLine) % kLine);
}

// Whether the counter's text for lines first + 1 to first + count surely
// fits in kConsoleRoom.
bool console_fits(std::uint64_t first, std::uint64_t count) {
  unsigned digits = 1;
  for (std::uint64_t last = first + count; last >= 10; last /= 10) ++digits;
  return count <= (kConsoleRoom - 1024) / (2 * std::uint64_t{digits});
}

struct Slot {
  std::unique_ptr<unsigned char[]> raw;
  std::unique_ptr<unsigned char[]> out;
  std::size_t out_capacity = 0;
  std::string spill;  // what the output buffer could not hold, before it
  std::size_t size = 0;
  ChunkModes modes;
  LineMode start = LineMode::plain;
  ChunkScan result;
  std::size_t out_size = 0;
  // The counter's text for the chunk's lines, made beside the scan when it
  // fits; otherwise the writing makes it.
  std::unique_ptr<unsigned char[]> console;
  std::size_t console_size = 0;
  bool console_made = false;
  std::uint64_t lines_before = 0;
  bool mapped = false;
  DiffPart diff;  // a diff's share of the chunk
  LineFacts facts;  // what the scan noted of `out`, for the stage
  unsigned char* text() const { return on_line(raw.get()) + kFront; }
};

using Input = ChunkInput;

class Pipeline {
 public:
  Pipeline(Rewrite& tail, const ParallelLayout& layout, ChunkTasks& tasks)
      : tail_(tail),
        tasks_(tasks),
        chunk_(layout.chunk_size == 0 ? 1 : layout.chunk_size),
        stage_(layout.stage),
        ring_(layout.in_flight != 0 ? layout.in_flight : layout.workers + 4),
        front_lines_(tail.counters.lines) {
    // A diff takes what this thread rewrites itself (long lines, the last
    // line, the Ctrl-Z) apart, with the old bytes beside it.
    if (tasks.diff != nullptr) tail.output = &collect_;
    if (stage_ != nullptr) stage_->begin(stage_->context, static_cast<unsigned>(ring_.slots().size()), chunk_);
    for (Slot& s : ring_.slots()) {
      // Only the room in front is cleared here (the byte before the text must
      // be no CR); what follows the text is cleared as each fill ends.
      s.raw = std::make_unique_for_overwrite<unsigned char[]>(kLine + kFront + chunk_ + kBack);
      std::memset(s.text() - kFront, 0, kFront);
      s.out_capacity = 2 * chunk_ + kOutSlack;
      s.out = std::make_unique_for_overwrite<unsigned char[]>(kLine + s.out_capacity);
      if (stage_ != nullptr && stage_->noted) {
        s.facts.base = on_line(s.out.get());
        s.facts.words.assign(line_facts_words(s.out_capacity), LineFacts::Word{});
      }
      // A counter on a terminal keeps to its own pace, count by count, so
      // it makes its text itself.
      if (tail.counter != nullptr && !tail.counter->console().immediate) {
        s.console = std::make_unique_for_overwrite<unsigned char[]>(kConsoleRoom);
      }
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { ring_.stop(); }

  // False when no thread could be started; nothing has been read then.
  bool start_threads(unsigned workers) {
    return ring_.start(workers, [this] { work_loop(); });
  }

  ScanResult run(Input& in);

 private:
  Slot& slot(std::uint64_t seq) { return ring_.slot(seq); }

  ChunkView view(std::uint64_t seq) {
    const Slot& s = slot(seq);
    return ChunkView{ring_.index(seq),
                     static_cast<unsigned>(s.start),
                     s.text(),
                     s.size,
                     reinterpret_cast<const unsigned char*>(s.spill.data()),
                     s.spill.size(),
                     on_line(s.out.get()),
                     s.out_size,
                     s.facts.base != nullptr ? &s.facts : nullptr};
  }

  // Shows the stage the raw bytes scanned outside the chunks.
  void show_stored(const unsigned char* raw, std::size_t size) {
    if (stage_ != nullptr && size != 0) stage_->stored(stage_->context, raw, size);
  }

  void submit(Slot& s, std::size_t size) {
    s.size = size;
    ring_.submit();
  }

  // Gives each chunk whose first pass is done, in order, its start mode;
  // true when one got it.
  bool chain() {
    const std::uint64_t before = chained_;
    while (chained_ < ring_.submitted_held() && slot(chained_).mapped) {
      Slot& s = slot(chained_);
      s.start = front_;
      s.lines_before = front_lines_;
      front_ = s.modes.end[static_cast<unsigned>(front_)];
      front_lines_ += s.modes.lines;
      ++chained_;
    }
    return chained_ != before;
  }

  void work_loop() {
    std::unique_lock<std::mutex> held(ring_.lock());
    std::uint64_t seq = 0;
    while (ring_.take(held, seq)) {
      Slot& s = slot(seq);
      bool skip = ring_.abandoned_held();
      held.unlock();
      if (!skip) {
        s.modes = chunk_modes(s.text(), s.size);
        // A chunk starts a line, as the probe starts: it needs nothing of
        // the chunks before it.
        if (tasks_.probe && !kept_.load(std::memory_order_relaxed)) {
          KeptTextProbe probe;
          probe_kept_text(probe, s.text(), s.size);
          if (probe.found) kept_.store(true, std::memory_order_relaxed);
        }
      }
      held.lock();
      s.mapped = true;
      if (chain() && chain_waiters_ != 0) chained_cv_.notify_all();
      if (chained_ <= seq) {
        ++chain_waiters_;
        chained_cv_.wait(held, [this, seq] { return chained_ > seq; });
        --chain_waiters_;
      }
      skip = ring_.abandoned_held();
      const LineMode start = s.start;
      held.unlock();
      std::exception_ptr failure;
      if (!skip) {
        // Only running out of memory can throw here; the calling thread
        // hears of it, as from a scan on one thread.
        try {
          s.spill.clear();
          ByteSink out{on_line(s.out.get()), 0, s.out_capacity, spill_to_string, &s.spill};
          if (s.facts.base != nullptr) out.facts = &s.facts;
          s.result = scan_chunk(tail_.settings, *tail_.scanner, start, s.text(), s.size, out);
          s.out_size = out.size;
          if (tasks_.diff != nullptr) {
            std::string_view rewritten(reinterpret_cast<const char*>(on_line(s.out.get())),
                                       s.out_size);
            if (!s.spill.empty()) {
              s.spill.append(rewritten);
              rewritten = s.spill;
            }
            diff_chunk(s.diff, s.lines_before,
                       std::string_view(reinterpret_cast<const char*>(s.text()), s.size),
                       rewritten);
          }
          if (stage_ != nullptr) stage_->prepare(stage_->context, view(seq));
          if (s.facts.base != nullptr) {
            // Cleared for the next fill; a buffer that spilled was filled more than once.
            const std::size_t used =
                s.spill.empty() ? s.out_size / 64 + 2 : s.facts.words.size();
            std::fill_n(s.facts.words.begin(), std::min(used, s.facts.words.size()),
                        LineFacts::Word{});
          }
          s.console_made = false;
          if (s.console != nullptr && console_fits(s.lines_before, s.modes.lines)) {
            ByteSink console{s.console.get(), 0, kConsoleRoom, refuse_more, nullptr};
            LineCounter counter(console);
            counter.show(s.lines_before + 1, s.modes.lines);
            s.console_size = console.size;
            s.console_made = !console.failed;
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
      held.lock();
      if (stage_ != nullptr && stage_->order != nullptr) order(held, seq, skip, failure);
      if (failure != nullptr) ring_.fail_held(failure);
      // The first chunk not yet written goes out now, and any after it that
      // are done; a worker already writing takes this one in its turn.
      ring_.finish(
          held, seq, [this](Slot& done, std::uint64_t at) { return write_chunk(done, at); },
          [this](Slot& done, bool) {
            done.mapped = false;
            ++stage_written_;
          });
    }
  }

  // The stage's step in order for chunk `seq`, with `held` locked: once
  // every chunk before it has had its own, then its worker lays it out
  // without the lock while the others go on. Where a chunk before it left
  // its step to its writing and is not yet written, this one's is left to
  // its writing too: waiting would make each chunk wait on the one before.
  void order(std::unique_lock<std::mutex>& held, std::uint64_t seq, bool skip,
             std::exception_ptr& failure) {
    if (ordered_ != seq) {
      ++order_waiters_;
      ordered_cv_.wait(held, [this, seq] { return ordered_ == seq; });
      --order_waiters_;
    }
    const bool go = !skip && failure == nullptr && !ring_.abandoned_held() &&
                    (!wait_written_ || stage_written_ >= seq);
    held.unlock();
    bool settled = false;
    if (go) {
      try {
        settled = stage_->order(stage_->context, view(seq));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    held.lock();
    ordered_ = seq + 1;
    wait_written_ = !settled;
    if (order_waiters_ != 0) ordered_cv_.notify_all();
    if (!settled) return;
    held.unlock();
    try {
      stage_->lay_out(stage_->context, view(seq));
    } catch (...) {
      failure = std::current_exception();
    }
    held.lock();
  }

  // Writes chunk `seq`, in order, without the lock; gives whether the
  // output failed.
  bool write_chunk(Slot& s, std::uint64_t seq) {
    if (tasks_.diff != nullptr) {
      tasks_.diff->add(s.diff, std::string_view(reinterpret_cast<const char*>(s.text()), s.size),
                       s.modes.lines);
    } else if (stage_ != nullptr) {
      stage_->write(stage_->context, view(seq));
    } else {
      ByteSink& output = *tail_.output;
      write_through(output, reinterpret_cast<const unsigned char*>(s.spill.data()),
                    s.spill.size());
      write_through(output, on_line(s.out.get()), s.out_size);
    }
    RunCounters& c = tail_.counters;
    c.comment_lines += s.result.counts.comment_lines;
    c.words_analysed += s.result.counts.words_analysed;
    c.commands_converted += s.result.counts.commands_converted;
    if (s.console_made) {
      write_through(tail_.counter->console(), s.console.get(), s.console_size);
    } else if (tail_.counter != nullptr && s.result.counts.lines != 0) {
      tail_.counter->show(c.lines + 1, s.result.counts.lines);
    }
    c.lines += s.result.counts.lines;
    return output_failed();
  }

  bool output_failed() const {
    return tasks_.diff != nullptr ? tasks_.diff->failed() : tail_.output->failed;
  }

  // What this thread reads and rewrites itself, from the start of a line:
  // probed, and for a diff kept with what it is rewritten to.
  void own_text(const unsigned char* data, std::size_t size) {
    if (tasks_.probe) probe_piece(own_probe_, data, size);
    if (tasks_.diff != nullptr) old_text_.append(reinterpret_cast<const char*>(data), size);
  }

  // The lines this thread has rewritten since `first_line` are done: a diff
  // takes them as a part.
  void own_lines_done(std::uint64_t first_line) {
    if (tasks_.diff == nullptr) return;
    sink_drain(collect_);
    diff_chunk(own_diff_, first_line, old_text_, new_text_);
    tasks_.diff->add(own_diff_, old_text_, tail_.counters.lines - first_line);
    old_text_.clear();
    new_text_.clear();
  }

  // Scans a line longer than a chunk on this thread, from the slot that
  // holds its first `n` bytes, all the rest written. Gives the bytes left
  // over after its line end, from `carry`.
  std::size_t long_line(Input& in, Slot& s, std::size_t n, const unsigned char*& carry);

  Rewrite& tail_;
  ChunkTasks& tasks_;
  const std::size_t chunk_;
  const ChunkStage* stage_;
  SlotRing<Slot> ring_;

  // Under the ring's lock.
  std::condition_variable chained_cv_;  // workers: a start mode known
  unsigned chain_waiters_ = 0;
  std::uint64_t chained_ = 0;         // chunks whose start mode is known
  LineMode front_ = LineMode::plain;  // the start mode of chunk `chained_`
  std::uint64_t front_lines_ = 0;     // the lines before chunk `chained_`
  // The stage's steps in order: the chunks that have had theirs, whether
  // the last of them left its step to its writing, and the chunks written.
  std::condition_variable ordered_cv_;
  unsigned order_waiters_ = 0;
  std::uint64_t ordered_ = 0;
  bool wait_written_ = false;
  std::uint64_t stage_written_ = 0;

  std::atomic<bool> kept_{false};  // a chunk held text the safe reading keeps
  PieceProbe own_probe_;           // over what this thread scans itself
  // A diff's view of what this thread rewrites itself: the old bytes, and
  // the new ones through `collect_`.
  std::string old_text_;
  std::string new_text_;
  unsigned char collect_buffer_[4096] = {};
  ByteSink collect_{collect_buffer_, 0, sizeof collect_buffer_, flush_to_string, &new_text_};
  DiffPart own_diff_;
};

std::size_t Pipeline::long_line(Input& in, Slot& s, std::size_t n, const unsigned char*& carry) {
  ring_.drain();
  tail_.state = line_start_state(front_);
  const std::uint64_t first_line = front_lines_;
  restart(own_probe_.probe);
  unsigned char* t = s.text();
  for (;;) {
    // A CR at the end may pair with an LF still to be read: it waits.
    const std::size_t hold = !in.done() && t[n - 1] == '\r' ? 1 : 0;
    own_text(t, n - hold);
    show_stored(t, n - hold);
    fast_scan_raw(tail_, t, n - hold);
    if (output_failed()) {
      const std::lock_guard<std::mutex> held(ring_.lock());
      ring_.abandon_held();
      break;
    }
    if (in.done()) break;
    if (hold != 0) t[0] = '\r';
    // A whole chunk's worth after the CR, so there is always room to read.
    n = in.fill(t, hold, hold + chunk_);
    std::memset(t + n, 0, kBack - 1);
    const std::size_t cut = chunk_cut(t, n);
    if (cut != 0) {
      own_text(t, cut);
      show_stored(t, cut);
      fast_scan_raw(tail_, t, cut);
      // The line is done: back to the start of a line, in the mode it left.
      front_ = line_mode_of(tail_.state);
      front_lines_ = tail_.counters.lines;
      own_lines_done(first_line);
      carry = t + cut;
      return n - cut;
    }
    if (n == 0) break;
  }
  carry = nullptr;
  return 0;
}

ScanResult Pipeline::run(Input& in) {
  const unsigned char* carry = nullptr;
  std::size_t carried = 0;
  bool mid_line = false;  // the tail holds a line begun in a long-line scan
  while (!in.done()) {
    Slot& s = ring_.acquire();
    unsigned char* t = s.text();
    if (carried != 0) std::memmove(t, carry, carried);
    std::size_t n = in.fill(t, carried, chunk_);
    std::memset(t + n, 0, kBack);  // no LF right after the text, and nothing unread
    const std::size_t cut = chunk_cut(t, n);
    if (cut != 0) {
      submit(s, cut);
      carry = t + cut;
      carried = n - cut;
    } else if (!in.done()) {
      // A full chunk with no line end in it.
      carried = long_line(in, s, n, carry);
      mid_line = carry == nullptr;
    } else {
      carry = t;
      carried = n;
    }
    if (ring_.abandoned()) break;
  }
  ring_.drain();
  ring_.rethrow();
  tasks_.kept_text = tasks_.kept_text || kept_.load() || own_probe_.probe.found;
  if (in.failed || output_failed()) {
    // A run cut short shows the count it reached, as on one thread.
    if (tail_.counter != nullptr) tail_.counter->finish();
    return in.failed ? ScanResult::read_failed : ScanResult::write_failed;
  }
  if (carried != 0) {
    // The last line, with no line end: in its slot, all the rest written.
    if (!mid_line) {
      tail_.state = line_start_state(front_);
      restart(own_probe_.probe);
    }
    own_text(carry, carried);
    show_stored(carry, carried);
    fast_scan_raw(tail_, carry, carried);
  }
  scan_end(tail_);
  probe_pieces_end(own_probe_);
  tasks_.kept_text = tasks_.kept_text || own_probe_.probe.found;
  if (tasks_.diff != nullptr) {
    sink_drain(collect_);
    tasks_.old_rest = std::move(old_text_);
    tasks_.new_rest = std::move(new_text_);
    tasks_.text_size = in.taken;
  }
  return output_failed() ? ScanResult::write_failed : ScanResult::ok;
}

// Reads for the scan on one thread what the tasks ask of it: the probe over
// the bytes before the first Ctrl-Z, and for a diff those bytes kept.
struct OneThreadTasks {
  ReadFn read;
  void* context;
  ChunkTasks& tasks;
  PieceProbe probe;
  bool ended = false;
};

long read_for_tasks(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& o = *static_cast<OneThreadTasks*>(context);
  const long got = o.read(o.context, buffer, capacity);
  if (got > 0 && !o.ended) {
    auto n = static_cast<std::size_t>(got);
    if (const void* z = std::memchr(buffer, kCtrlZ, n)) {
      n = static_cast<std::size_t>(static_cast<const unsigned char*>(z) - buffer);
      o.ended = true;
    }
    if (o.tasks.probe) probe_piece(o.probe, buffer, n);
    if (o.tasks.diff != nullptr) o.tasks.old_rest.append(reinterpret_cast<char*>(buffer), n);
    o.tasks.text_size += n;
  }
  return got;
}

}  // namespace

ParallelLayout parallel_layout_for(std::size_t size, unsigned processors) {
  ParallelLayout layout;
  // The writing of the output is what the run waits on beyond a few
  // workers; more would only take memory and other programs' processors.
  constexpr unsigned kMostWorkers = 8;
  layout.workers = size < kParallelMinSize || processors < 2 ? 0
                   : processors < kMostWorkers                ? processors
                                                              : kMostWorkers;
  return layout;
}

ScanResult rewrite_parallel(const RewriteSetup& setup, ReadFn read, void* context,
                            const ParallelLayout& layout, RunCounters& counters,
                            ChunkTasks* tasks) {
  if (tasks == nullptr) {
    ChunkTasks none;
    none.probe = false;
    return rewrite_parallel(setup, read, context, layout, counters, &none);
  }
  ChunkTasks& asked = *tasks;
  // Under a limit on address space (ulimit -v) each worker's stack and
  // chunks must fit beside the others', or the run fails for want of the
  // memory that fewer workers would have left it.
  constexpr std::size_t kSpacePerWorker = std::size_t{8} << 20;
  ParallelLayout fitted = layout;
  fitted.workers = static_cast<unsigned>(std::min<std::size_t>(
      layout.workers, std::max<std::size_t>(1, address_space_left() / kSpacePerWorker)));
  if (fitted.workers != 0) {
    Rewrite rw = rewrite_for(setup);
    Pipeline pipeline(rw, fitted, asked);
    if (pipeline.start_threads(fitted.workers)) {
      scan_begin(rw);
      Input in{read, context};
      const ScanResult result = pipeline.run(in);
      counters.lines += rw.counters.lines;
      counters.comment_lines += rw.counters.comment_lines;
      counters.words_analysed += rw.counters.words_analysed;
      counters.commands_converted += rw.counters.commands_converted;
      return result;
    }
  }
  // One thread, as ever: a stage sees the stored text as it is read, and a
  // diff gets the whole text as what is left.
  std::vector<unsigned char> buffer(std::size_t{256} * 1024);
  const bool tasks_asked = asked.probe || asked.diff != nullptr;
  if (layout.stage == nullptr && !tasks_asked) {
    return rewrite_stream(setup, read, context, buffer.data(), buffer.size(), counters);
  }
  OneThreadTasks reading{read, context, asked, {}};
  ReadFn inner = read;
  void* inner_context = context;
  if (tasks_asked) {
    inner = read_for_tasks;
    inner_context = &reading;
  }
  struct Shown {
    ReadFn read;
    void* context;
    const ChunkStage* stage;
  } shown{inner, inner_context, layout.stage};
  const ReadFn read_shown = [](void* c, unsigned char* data, std::size_t capacity) {
    const auto& sh = *static_cast<const Shown*>(c);
    const long got = sh.read(sh.context, data, capacity);
    if (got > 0) sh.stage->stored(sh.stage->context, data, static_cast<std::size_t>(got));
    return got;
  };
  RewriteSetup one = setup;
  unsigned char collect_buffer[4096];
  ByteSink collect{collect_buffer, 0, sizeof collect_buffer, flush_to_string, &asked.new_rest};
  if (asked.diff != nullptr) one.output = &collect;
  const ScanResult result =
      layout.stage != nullptr
          ? rewrite_stream(one, read_shown, &shown, buffer.data(), buffer.size(), counters)
          : rewrite_stream(one, inner, inner_context, buffer.data(), buffer.size(), counters);
  sink_drain(collect);
  if (tasks_asked) {
    probe_pieces_end(reading.probe);
    asked.kept_text = reading.probe.probe.found;
  }
  return result;
}

}  // namespace voke

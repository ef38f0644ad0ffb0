// The threads of a safe reading on several threads:
// - the calling thread reads the file into a ring of chunk buffers, each
//   filled up to the chunk size and cut just past its last line end, the
//   rest carried to the front of the next; a chunk with no line end at all
//   goes as it is, and the one after it starts inside a line;
// - a worker that takes a chunk guesses, unless the chunks are being read
//   in order for now or the chunk starts inside a line: it reads the chunk
//   from a fresh line start with the names known then, into the chunk's
//   own output buffer, leaving any #include for later;
// - the worker that finishes the first chunk not yet written writes it and
//   every chunk after it that is done, in order. A guess is written when
//   the reading in order stands at a fresh line start with the names it
//   assumed, and takes over its end place and names; any other chunk is
//   read there and then from the place in order, straight to the output.
// Every byte is read by the same reading as on one thread, from the place
// and with the names one thread has there, so the result is the same. The
// number of chunks in flight is fixed, and with it the memory.
#include "front/safe_parallel_run.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "front/slot_ring.h"
#include "rewrite/parallel_scan.h"
#include "rewrite/rewrite.h"
#include "voke/line_counter.h"

namespace voke {
namespace {

// Output in a chunk's own buffer: at most two bytes a raw byte (an LF on its
// own gets a CR), and what the reading writes past a line.
constexpr std::size_t kOutSlack = 4096;

// How much the calling thread reads at a time when it reads in order.
constexpr std::size_t kInOrderPiece = std::size_t{64} * 1024;

// After the n-th wrong guess, the next 2^n chunks are read in order.
constexpr unsigned kMostBackoff = 30;

// A guess can't read a header: the names it gives are known only in order,
// and the messages of a missing one come out in order. It notes the
// #include, and the chunk is read again in order.
bool include_later(void* context, std::string_view, DefineNames&) {
  *static_cast<bool*>(context) = true;
  return true;
}

// How far a file's names have grown: they only ever grow.
struct NamesSeen {
  std::size_t count;
  bool header_missing;
  bool keep_all;
};

NamesSeen seen(const DefineNames& names) {
  return {names.names.size(), names.header_missing, names.keep_all};
}

bool grew_since(const NamesSeen& before, const DefineNames& now) {
  return now.names.size() != before.count || now.header_missing != before.header_missing ||
         now.keep_all != before.keep_all;
}

struct Slot {
  std::unique_ptr<unsigned char[]> raw;
  std::unique_ptr<unsigned char[]> out;
  std::size_t out_capacity = 0;
  std::size_t size = 0;
  std::shared_ptr<const DefineNames> assumed;  // the names the guess read with
  std::uint64_t names_version = 0;             // and their version
  std::uint64_t epoch = 0;                     // the stale times known then
  // The guess's own reading and what it gave.
  DefineNames names;
  bool met_include = false;
  SafeOptions options;
  Rewrite rw;
  ByteSink sink{};
  std::string spill;  // what the output buffer could not hold, before it
  std::unique_ptr<SafeStream> stream;
  // What writing it found, for what the guesses after it assume.
  bool grew = false;
  bool wrong = false;
};

using Input = ChunkInput;

class Pipeline {
 public:
  Pipeline(Rewrite& tail, const SafeOptions& options, DefineNames& names, LineCounter* counter,
           const ParallelLayout& layout)
      : tail_(tail),
        options_(options),
        names_(names),
        counter_(counter),
        stream_(tail, options, names),
        chunk_(layout.chunk_size == 0 ? 1 : layout.chunk_size),
        ring_(layout.in_flight != 0 ? layout.in_flight : layout.workers + 4),
        snapshot_(std::make_shared<const DefineNames>(names)) {
    for (Slot& s : ring_.slots()) {
      s.raw = std::make_unique_for_overwrite<unsigned char[]>(chunk_);
      s.out_capacity = 2 * chunk_ + kOutSlack;
      s.out = std::make_unique_for_overwrite<unsigned char[]>(s.out_capacity);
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
  // Whether the next chunk is guessed; if not, the calling thread reads it
  // in order itself once everything before it is written.
  bool guessing() {
    const std::lock_guard<std::mutex> held(ring_.lock());
    return in_order_left_ == 0 && likely_fresh_;
  }

  // Hands a chunk to the workers as a guess, with the names known now.
  void submit(Slot& s, std::size_t size) {
    s.size = size;
    ring_.submit([&] {
      s.assumed = snapshot_;
      s.names_version = snapshot_version_;
      s.epoch = epoch_;
    });
  }

  // Reads a chunk ahead from a fresh line start with the names it assumes.
  void read_ahead(Slot& s) {
    s.names = *s.assumed;
    s.met_include = false;
    s.options = options_;
    s.options.include = include_later;
    s.options.include_context = &s.met_include;
    s.spill.clear();
    s.sink = ByteSink{s.out.get(), 0, s.out_capacity, spill_to_string, &s.spill};
    s.rw.settings = tail_.settings;
    s.rw.counters = RunCounters{};
    s.rw.output = &s.sink;
    s.rw.counter = nullptr;
    s.rw.scanner = tail_.scanner;
    s.stream = std::make_unique<SafeStream>(s.rw, s.options, s.names);
    s.stream->feed(s.raw.get(), s.size);
  }

  void work_loop() {
    std::unique_lock<std::mutex> held(ring_.lock());
    std::uint64_t seq = 0;
    while (ring_.take(held, seq)) {
      Slot& s = ring_.slot(seq);
      const bool skip = ring_.abandoned_held();
      held.unlock();
      std::exception_ptr failure;
      if (!skip) {
        // Only running out of memory can throw here; the calling thread
        // hears of it, as from a reading on one thread.
        try {
          read_ahead(s);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      held.lock();
      if (failure != nullptr) ring_.fail_held(failure);
      ring_.finish(
          held, seq,
          [this](Slot& done, std::uint64_t) {
            done.grew = commit(done, done.wrong);
            return tail_.output->failed;
          },
          [this](const Slot& done, bool wrote) {
            if (wrote) learn(done.grew, done.wrong);
          });
    }
  }

  // Shows the lines read since `before`.
  void show_since(std::uint64_t before) {
    if (counter_ != nullptr && tail_.counters.lines != before) {
      counter_->show(before + 1, tail_.counters.lines - before);
    }
  }

  // Reads `size` bytes in order, straight to the output; gives whether the
  // names grew. Called by the one thread that writes, without the lock.
  bool read_in_order(const unsigned char* data, std::size_t size) {
    const std::uint64_t before = tail_.counters.lines;
    const NamesSeen names = seen(names_);
    stream_.feed(data, size);
    show_since(before);
    return grew_since(names, names_);
  }

  // Writes a guessed chunk if the reading in order stands where it began,
  // or else reads the chunk in order; gives whether the names grew, and
  // sets `wrong` when the guess was made with all that is known now.
  // Called by the one thread that writes, without the lock.
  bool commit(Slot& s, bool& wrong) {
    const bool holds = !s.met_include && s.names_version == names_version_ && stream_.fresh();
    wrong = !holds && s.epoch == epoch_;
    bool grew = false;
    if (holds) {
      ByteSink& output = *tail_.output;
      const std::uint64_t before = tail_.counters.lines;
      write_through(output, reinterpret_cast<const unsigned char*>(s.spill.data()),
                    s.spill.size());
      write_through(output, s.out.get(), s.sink.size);
      add_counts(tail_.counters, s.rw.counters);
      show_since(before);
      if (!s.stream->fresh()) stream_.take_place_of(*s.stream);
      if (grew_since(seen(names_), s.names)) {
        names_ = std::move(s.names);
        grew = true;
      }
    } else {
      grew = read_in_order(s.raw.get(), s.size);
    }
    s.stream.reset();
    s.assumed.reset();
    return grew;
  }

  // After a chunk is written, with the lock held: what the next guesses
  // may assume, and whether there should be any.
  void learn(bool grew, bool wrong) {
    if (grew) ++names_version_;
    // The next chunks are likeliest to start as the reading in order stands
    // now: they are guessed only if that is a fresh line start with names
    // that did not just grow.
    likely_fresh_ = !grew && stream_.fresh();
    // The names are copied for the guesses only when there will be some: a
    // file that defines names all through would copy them for every chunk.
    if (likely_fresh_ && snapshot_version_ != names_version_) {
      snapshot_ = std::make_shared<const DefineNames>(names_);
      snapshot_version_ = names_version_;
    }
    // What the guesses still out assumed is not so.
    if (grew || wrong) ++epoch_;
    if (wrong) {
      // A guess made with all that was known then and still wrong: the
      // next chunks are read in order, more of them after each such miss.
      if (misses_ < kMostBackoff) ++misses_;
      in_order_left_ = std::uint64_t{1} << misses_;
    }
  }

  Rewrite& tail_;
  const SafeOptions& options_;
  DefineNames& names_;
  LineCounter* counter_;
  SafeStream stream_;  // the reading in order
  const std::size_t chunk_;
  SlotRing<Slot> ring_;

  // Under the ring's lock.
  // What a guess assumes: the names as the chunks written so far left them.
  std::shared_ptr<const DefineNames> snapshot_;
  std::uint64_t names_version_ = 0;     // of the names as written so far
  std::uint64_t snapshot_version_ = 0;  // of the snapshot
  std::uint64_t epoch_ = 0;         // the times the guesses out went stale
  unsigned misses_ = 0;             // wrong guesses
  std::uint64_t in_order_left_ = 0; // chunks to read in order before guessing again
  bool likely_fresh_ = true;        // the reading in order stands fresh
};

ScanResult Pipeline::run(Input& in) {
  const unsigned char* carry = nullptr;
  std::size_t carried = 0;
  bool line_start = true;  // the next chunk starts at the start of a line
  while (!in.done()) {
    const bool guess = line_start && guessing();
    // Read in order, the chunks before it must be written first; then this
    // thread alone touches the reading in order.
    if (!guess) ring_.drain();
    Slot& s = ring_.acquire();
    unsigned char* t = s.raw.get();
    if (carried != 0) std::memmove(t, carry, carried);
    // Read in order, the text goes in smaller pieces, as on one thread: in
    // and out stay in the processor's cache.
    const std::size_t want =
        guess || chunk_ - carried <= kInOrderPiece ? chunk_ : carried + kInOrderPiece;
    const std::size_t n = in.fill(t, carried, want);
    const std::size_t cut = chunk_cut(t, n);
    if (cut == 0 && in.done()) {
      carry = t;
      carried = n;
      break;
    }
    // A chunk with no line end goes whole, in order, and the next with it.
    const std::size_t size = cut != 0 ? cut : n;
    carry = t + size;
    carried = n - size;
    const bool next_line_start = cut != 0;
    if (guess && cut != 0) {
      submit(s, size);
    } else {
      if (guess) ring_.drain();
      const bool grew = read_in_order(t, size);
      const std::lock_guard<std::mutex> held(ring_.lock());
      learn(grew, false);
      if (in_order_left_ != 0) --in_order_left_;
      if (tail_.output->failed) ring_.abandon_held();
    }
    line_start = next_line_start;
    if (ring_.abandoned()) break;
  }
  ring_.drain();
  ring_.rethrow();
  if (tail_.output->failed) return ScanResult::write_failed;
  // The last line, with no line end (or what was read before a failed
  // read): its bytes are still in their slot, all the rest written.
  if (carried != 0) read_in_order(carry, carried);
  if (in.failed) return ScanResult::read_failed;
  stream_.finish();
  if (counter_ != nullptr) counter_->finish();
  return tail_.output->failed ? ScanResult::write_failed : ScanResult::ok;
}

}  // namespace

ScanResult safe_rewrite_parallel(const RewriteSetup& setup, const SafeOptions& options,
                                 DefineNames& names, ReadFn read, void* context,
                                 const ParallelLayout& layout, RunCounters& counters) {
  // A stage after the scan (re-indentation) is the default reading's alone.
  if (layout.workers != 0 && !options.only_case && layout.stage == nullptr) {
    Rewrite rw = rewrite_for(setup);
    LineCounter* const counter = rw.counter;
    Pipeline pipeline(rw, options, names, counter, layout);
    if (pipeline.start_threads(layout.workers)) {
      // The heading goes first; the counts are shown chunk by chunk.
      scan_begin(rw);
      rw.counter = nullptr;
      Input in{read, context};
      const ScanResult result = pipeline.run(in);
      add_counts(counters, rw.counters);
      return result;
    }
  }
  // One thread, as ever.
  std::vector<unsigned char> buffer(std::size_t{256} * 1024);
  return safe_rewrite_stream(setup, options, names, read, context, buffer.data(), buffer.size(),
                             counters);
}

}  // namespace voke

// What both reads on several threads share: the input cut at a Ctrl-Z, and a
// ring of chunk slots that the calling thread fills and hands over in order,
// that workers take in order, and that the worker finishing the first chunk
// not yet written writes out, with every chunk after it that is done.
// The slots' contents, the work on a chunk and what writing one means are
// the caller's; the ring keeps the order, the threads and the first failure.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "voke/rewrite.h"

namespace voke {

inline bool spill_to_string(void* context, const unsigned char* data, std::size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

// Hands `size` bytes to `sink`: large blocks straight to its flush, with no
// copy into its buffer.
inline void write_through(ByteSink& sink, const unsigned char* data, std::size_t size) {
  if (size == 0) return;
  if (size <= sink.capacity - sink.size) {
    sink_write(sink, data, size);
    return;
  }
  sink_drain(sink);
  if (!sink.failed && !sink.flush(sink.context, data, size)) sink.failed = true;
}

// Reads the input; a Ctrl-Z ends it.
struct ChunkInput {
  ReadFn read;
  void* context;
  bool ended = false;
  bool failed = false;
  std::uint64_t taken = 0;  // the bytes before the first Ctrl-Z read so far

  // Reads into text[have, want); gives the bytes text then holds.
  std::size_t fill(unsigned char* text, std::size_t have, std::size_t want) {
    constexpr unsigned char kCtrlZ = 0x1A;
    while (have < want && !ended && !failed) {
      const long got = read(context, text + have, want - have);
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) {
        ended = true;
        break;
      }
      auto n = static_cast<std::size_t>(got);
      const void* z = std::memchr(text + have, kCtrlZ, n);
      if (z != nullptr) {
        n = static_cast<std::size_t>(static_cast<const unsigned char*>(z) - (text + have));
        ended = true;
      }
      have += n;
      taken += n;
    }
    return have;
  }

  bool done() const { return ended || failed; }
};

template <class Slot>
class SlotRing {
 public:
  explicit SlotRing(std::size_t count) : slots_(count), done_(count, 0) {}
  SlotRing(const SlotRing&) = delete;
  SlotRing& operator=(const SlotRing&) = delete;
  // The owner stops the threads before anything they use goes; this is
  // only the last resort.
  ~SlotRing() { stop(); }

  std::vector<Slot>& slots() { return slots_; }
  Slot& slot(std::uint64_t seq) { return slots_[seq % slots_.size()]; }
  unsigned index(std::uint64_t seq) const { return static_cast<unsigned>(seq % slots_.size()); }

  // Starts `workers` threads, each running `work`; false, with none left
  // running, when not all could be started.
  template <class Work>
  bool start(unsigned workers, const Work& work) {
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back(work);
    } catch (const std::system_error&) {
      stop();
      return false;
    }
    return true;
  }

  void stop() {
    {
      const std::lock_guard<std::mutex> held(lock_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::mutex& lock() { return lock_; }

  // The calling thread's side.

  // The next free slot, once the chunk that used it is written.
  Slot& acquire() {
    std::unique_lock<std::mutex> held(lock_);
    freed_.wait(held, [this] { return submitted_ - written_ < slots_.size(); });
    return slot(submitted_);
  }

  // Hands the acquired slot to the workers; `locked` runs with the lock
  // held just before, for what a worker must see with it.
  template <class Locked>
  void submit(const Locked& locked) {
    {
      const std::lock_guard<std::mutex> held(lock_);
      locked();
      ++submitted_;
    }
    work_.notify_one();
  }
  void submit() {
    submit([] {});
  }

  // Waits until every chunk handed over is written; then the calling thread
  // alone touches the slots.
  void drain() {
    std::unique_lock<std::mutex> held(lock_);
    freed_.wait(held, [this] { return written_ == submitted_; });
  }

  bool abandoned() {
    const std::lock_guard<std::mutex> held(lock_);
    return abandoned_;
  }

  // After `drain`: what a worker threw, for the calling thread.
  void rethrow() const {
    if (error_ != nullptr) std::rethrow_exception(error_);
  }

  // With the lock held.

  bool abandoned_held() const { return abandoned_; }
  // Nothing more is done: the output failed.
  void abandon_held() { abandoned_ = true; }
  std::uint64_t submitted_held() const { return submitted_; }

  // Keeps the first failure of a worker for the calling thread, and stops
  // the run.
  void fail_held(const std::exception_ptr& failure) {
    if (error_ == nullptr) error_ = failure;
    abandoned_ = true;
  }

  // The workers' side, with `held` locked on `lock()`.

  // Waits for the next chunk and gives its number; false when the ring
  // closes with none left.
  bool take(std::unique_lock<std::mutex>& held, std::uint64_t& seq) {
    work_.wait(held, [this] { return taken_ < submitted_ || closing_; });
    if (taken_ == submitted_) return false;
    seq = taken_++;
    return true;
  }

  // Chunk `seq` is done. If it is the first not yet written and no worker
  // is writing, this worker writes it (it is still in this worker's cache)
  // and every chunk after it that is done, in order: `write(slot, seq)`
  // without the lock, unless the run is abandoned, giving whether the
  // output failed; then `written(slot, wrote)` with the lock, `wrote` saying
  // whether `write` ran through. What either throws fails the run.
  template <class Write, class Written>
  void finish(std::unique_lock<std::mutex>& held, std::uint64_t seq, const Write& write,
              const Written& written) {
    done_[index(seq)] = 1;
    if (seq != written_ || writing_) return;
    writing_ = true;
    while (written_ < submitted_ && done_[index(written_)] != 0) {
      const std::uint64_t next = written_;
      Slot& s = slot(next);
      const bool skip = abandoned_;
      held.unlock();
      bool failed = false;
      std::exception_ptr failure;
      if (!skip) {
        try {
          failed = write(s, next);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      held.lock();
      try {
        written(s, !skip && failure == nullptr);
      } catch (...) {
        if (failure == nullptr) failure = std::current_exception();
      }
      done_[index(next)] = 0;
      ++written_;
      if (failed) abandoned_ = true;
      if (failure != nullptr) fail_held(failure);
      freed_.notify_one();
    }
    writing_ = false;
  }

 private:
  std::vector<Slot> slots_;
  std::vector<unsigned char> done_;  // a slot's chunk is ready to be written
  std::vector<std::thread> threads_;

  std::mutex lock_;
  std::condition_variable work_;   // workers: a chunk to take
  std::condition_variable freed_;  // the reader: a chunk written
  std::uint64_t submitted_ = 0;    // chunks handed to the workers
  std::uint64_t taken_ = 0;        // chunks a worker has begun
  std::uint64_t written_ = 0;      // chunks written, whose slots are free again
  bool abandoned_ = false;         // nothing more is done
  bool writing_ = false;           // a worker is writing chunks out
  std::exception_ptr error_;       // what a worker threw
  bool closing_ = false;
};

}  // namespace voke

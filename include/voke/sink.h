// A byte buffer that is handed on in whole blocks. The rewritten text and the
// console text both go through one, so the core never makes a system call of
// its own and tests can collect its bytes in memory.
#pragma once

#include <cstddef>

namespace voke {

struct LineFacts;

/// Takes one block of bytes; returns false when they could not all be stored.
using FlushFn = bool (*)(void* context, const unsigned char* data, std::size_t size);

/// A fixed buffer drained through `flush` when full and on `sink_drain`.
/// After a failed flush `failed` stays set and further bytes are dropped, so
/// the caller can stop at a convenient point and report the failure once.
struct ByteSink {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  FlushFn flush = nullptr;
  void* context = nullptr;
  bool failed = false;
  /// Drain after every console message (a terminal sees each count at once).
  bool immediate = false;
  /// Where the fast scan notes what it knows of the lines it writes here
  /// (the re-indentation asks for it); null when nobody asks. A sink that
  /// has it keeps its one buffer.
  LineFacts* facts = nullptr;
};

/// A `FlushFn` that appends each block to the std::string passed as `context`.
bool flush_to_string(void* context, const unsigned char* data, std::size_t size);

/// A `FlushFn` that throws the bytes away.
bool flush_nowhere(void* context, const unsigned char* data, std::size_t size);

/// Hands the buffered bytes to `flush` and empties the buffer.
void sink_drain(ByteSink& sink);

/// Appends `size` bytes, draining as often as the buffer fills.
void sink_write(ByteSink& sink, const void* data, std::size_t size);

/// Appends one byte.
inline void sink_put(ByteSink& sink, unsigned char byte) {
  if (sink.size == sink.capacity) sink_drain(sink);
  sink.data[sink.size++] = byte;
}

/// Ends one console message: drains it at once when the sink is immediate.
inline void sink_message_done(ByteSink& sink) {
  if (sink.immediate) sink_drain(sink);
}

}  // namespace voke

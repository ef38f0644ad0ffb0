/*
 * Collects written bytes in the sink's buffer and passes them to its flush callback when full; a
 * last partial buffer waits for sink_drain.
 */
#include "voke/sink.h"

#include <cstring>
#include <string>

namespace voke {

bool flush_to_string(void* context, const unsigned char* data, std::size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

bool flush_nowhere(void*, const unsigned char*, std::size_t) { return true; }

void sink_drain(ByteSink& sink) {
  if (sink.size != 0 && !sink.failed && !sink.flush(sink.context, sink.data, sink.size)) {
    sink.failed = true;
  }
  // Emptied even after a failure, so writers keep finding room and later bytes are dropped.
  sink.size = 0;
}

void sink_write(ByteSink& sink, const void* data, std::size_t size) {
  auto bytes = static_cast<const unsigned char*>(data);
  while (size != 0) {
    // A buffer filled exactly stays unflushed until more bytes come.
    if (sink.size == sink.capacity) sink_drain(sink);
    std::size_t room = sink.capacity - sink.size;
    std::size_t n = size < room ? size : room;
    std::memcpy(sink.data + sink.size, bytes, n);
    sink.size += n;
    bytes += n;
    size -= n;
  }
}

}  // namespace voke

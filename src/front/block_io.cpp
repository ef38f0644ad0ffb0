#include "front/block_io.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace voke {

long read_file_block(void* context, unsigned char* buffer, std::size_t capacity) {
  return read_some(*static_cast<FileHandle*>(context), buffer, capacity);
}

bool flush_to_file(void* context, const unsigned char* data, std::size_t size) {
  return write_all(*static_cast<FileHandle*>(context), data, size);
}

// The buffers and the queue between the scan and the writing thread. The
// buffers are used in turn: those from `head` on, `filled` of them, wait to
// be written (the first of them while it is being written), and the next
// one is the sink's.
struct BackgroundWriter {
  static constexpr unsigned kBuffers = 4;
  static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

  FileHandle file = kNoFile;
  ByteSink* sink = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t sizes[kBuffers] = {};
  unsigned head = 0;
  unsigned filled = 0;
  bool closing = false;
  bool failed = false;
  bool in_line = false;  // no thread could be started: each drain writes at once
  std::thread thread;
  alignas(64) unsigned char buffers[kBuffers][kBufferSize];
};

// The buffers between the reading thread and the scan, used in turn: those
// from `head` on, `filled` of them, hold what was read; the first of them is
// lent to the scan once `lent` is set. Each has the room in front of it and
// behind it that a padded RawBlock promises.
struct BackgroundReader {
  static constexpr unsigned kBuffers = 4;
  static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;
  static constexpr std::size_t kFront = 64;  // 2 are needed; 64 keeps the text aligned

  FileHandle file = kNoFile;
  std::mutex lock;
  std::condition_variable changed;
  RawBlock blocks[kBuffers];
  unsigned head = 0;
  unsigned filled = 0;
  bool lent = false;
  bool stopping = false;
  bool on_own_thread = false;  // else each block is read when it is asked for
  std::thread thread;
  alignas(64) unsigned char buffers[kBuffers][kFront + kBufferSize + kRawBlockRoom];
};

namespace {

BackgroundReader& background_reader() {
  static BackgroundReader reader;
  return reader;
}

// Reads the next block into buffer i.
RawBlock read_block(BackgroundReader& r, unsigned i) {
  RawBlock b;
  b.data = r.buffers[i] + BackgroundReader::kFront;
  b.padded = true;
  b.size = read_some(r.file, b.data, BackgroundReader::kBufferSize);
  if (b.size > 0) {
    b.ctrl_z = static_cast<const unsigned char*>(
        std::memchr(b.data, 0x1A, static_cast<std::size_t>(b.size)));
  }
  return b;
}

void read_in_background(BackgroundReader* r) {
  std::unique_lock<std::mutex> held(r->lock);
  for (;;) {
    r->changed.wait(held, [r] { return r->filled < BackgroundReader::kBuffers || r->stopping; });
    if (r->stopping) return;
    const unsigned i = (r->head + r->filled) % BackgroundReader::kBuffers;
    held.unlock();
    const RawBlock b = read_block(*r, i);
    held.lock();
    r->blocks[i] = b;
    ++r->filled;
    r->changed.notify_all();
    // Nothing more to read after the end, a failure or a Ctrl-Z.
    if (b.size <= 0 || b.ctrl_z != nullptr) return;
  }
}

BackgroundWriter& background_writer() {
  static BackgroundWriter writer;
  return writer;
}

void write_in_background(BackgroundWriter* w) {
  std::unique_lock<std::mutex> held(w->lock);
  for (;;) {
    w->changed.wait(held, [w] { return w->filled != 0 || w->closing; });
    if (w->filled == 0) return;
    const unsigned i = w->head;
    const bool skip = w->failed;
    held.unlock();
    const bool ok = skip || write_all(w->file, w->buffers[i], w->sizes[i]);
    held.lock();
    if (!ok) w->failed = true;
    w->head = (w->head + 1) % BackgroundWriter::kBuffers;
    --w->filled;
    w->changed.notify_all();
  }
}

// The buffer after the ones waiting, which the sink is to fill next.
unsigned next_buffer(const BackgroundWriter& w) {
  return (w.head + w.filled) % BackgroundWriter::kBuffers;
}

bool flush_in_background(void* context, const unsigned char* data, std::size_t size) {
  auto* w = static_cast<BackgroundWriter*>(context);
  if (!w->in_line && !w->thread.joinable()) {
    try {
      w->thread = std::thread(write_in_background, w);
    } catch (const std::system_error&) {
      w->in_line = true;  // a limit on processes: write here and now
    }
  }
  if (w->in_line) {
    w->failed = w->failed || !write_all(w->file, data, size);
    return !w->failed;
  }
  std::unique_lock<std::mutex> held(w->lock);
  w->sizes[next_buffer(*w)] = size;  // the sink's buffer, holding `data`
  ++w->filled;
  w->changed.notify_all();
  // The sink's next buffer must not be one still waiting to be written.
  w->changed.wait(held, [w] { return w->filled < BackgroundWriter::kBuffers; });
  w->sink->data = w->buffers[next_buffer(*w)];
  return !w->failed;
}

bool flush_console(void* context, const unsigned char* data, std::size_t size) {
  // The console is only ever informed: a closed or full standard output must
  // not stop the rewrite of the user's file.
  write_all(*static_cast<FileHandle*>(context), data, size);
  return true;
}

}  // namespace

void start_background_reader(FileHandle file) {
  BackgroundReader& r = background_reader();
  r.file = file;
  r.head = 0;
  r.filled = 0;
  r.lent = false;
  r.stopping = false;
  try {
    r.thread = std::thread(read_in_background, &r);
    r.on_own_thread = true;
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes): read as the scan asks.
    r.on_own_thread = false;
  }
}

RawBlock next_block_ahead(void*) {
  BackgroundReader& r = background_reader();
  if (!r.on_own_thread) return read_block(r, 0);
  std::unique_lock<std::mutex> held(r.lock);
  if (r.lent) {
    // The block lent before is done with: its buffer can be read into again.
    r.lent = false;
    r.head = (r.head + 1) % BackgroundReader::kBuffers;
    --r.filled;
    r.changed.notify_all();
  }
  r.changed.wait(held, [&r] { return r.filled != 0; });
  const RawBlock b = r.blocks[r.head];
  // The end and a failure stay where they are: every later call gets them.
  r.lent = b.size > 0;
  return b;
}

void finish_background_reader() {
  BackgroundReader& r = background_reader();
  {
    const std::lock_guard<std::mutex> held(r.lock);
    r.stopping = true;
  }
  r.changed.notify_all();
  if (r.thread.joinable()) r.thread.join();
}

void start_background_writer(ByteSink& sink, FileHandle file) {
  BackgroundWriter& w = background_writer();
  w.file = file;
  w.sink = &sink;
  w.head = 0;
  w.filled = 0;
  w.closing = false;
  w.failed = false;
  w.in_line = false;
  sink = ByteSink{w.buffers[next_buffer(w)], 0, BackgroundWriter::kBufferSize, flush_in_background,
                  &w};
}

bool finish_background_writer(ByteSink& sink) {
  BackgroundWriter& w = background_writer();
  bool ok;
  if (!w.thread.joinable()) {
    // Everything fitted in one buffer, or no thread could be started.
    ok = !sink.failed && write_all(w.file, sink.data, sink.size);
    sink.size = 0;
  } else {
    sink_drain(sink);
    {
      const std::lock_guard<std::mutex> held(w.lock);
      w.closing = true;
    }
    w.changed.notify_all();
    w.thread.join();
    ok = !w.failed;
  }
  if (!ok) sink.failed = true;
  return ok;
}

ByteSink& console_sink() {
  static FileHandle out = standard_output();
  static unsigned char buffer[64 * 1024];
  static ByteSink sink = [] {
    ByteSink s{buffer, 0, sizeof buffer, flush_console, &out};
    s.immediate = is_terminal(out);
    return s;
  }();
  return sink;
}

}  // namespace voke

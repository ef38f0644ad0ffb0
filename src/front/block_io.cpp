/*
 * Moves text between files and the code that scans or rewrites it, through rings of buffers shared
 * with a background thread, through sinks that write directly, and through temporary files. In
 * both rings `head` is the oldest block and `filled` the number in use, both guarded by the
 * struct's lock once a thread runs. A reader or writer is started, used and then finished, and the
 * finishing call joins the thread; without a thread the same work is done on the caller's. The
 * rest spills long words to a file and lists temporary files to be removed on an interrupt.
 */
#include "front/block_io.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <string>
#include <string_view>
#include <thread>

#include "front/file_names.h"

namespace voke {

long read_file_block(void* context, unsigned char* buffer, std::size_t capacity) {
  return read_some(*static_cast<FileHandle*>(context), buffer, capacity);
}

bool flush_to_file(void* context, const unsigned char* data, std::size_t size) {
  return write_all(*static_cast<FileHandle*>(context), data, size);
}

namespace {

// Reads the next block into buffer i.
RawBlock read_block(BackgroundReader& r, unsigned i) {
  // Touches the shared lock nowhere: the caller makes sure that nobody else uses buffer i
  // meanwhile. `ctrl_z` points at the first 0x1A in the buffer, or is null.
  RawBlock b;
  unsigned char* data = r.buffers[i];
  b.data = data;
  b.size = read_some(r.file, data, BackgroundReader::kBufferSize);
  if (b.size < 0) r.error = last_error();
  if (b.size > 0) {
    b.ctrl_z = static_cast<const unsigned char*>(
        std::memchr(data, 0x1A, static_cast<std::size_t>(b.size)));
  }
  return b;
}

void read_in_background(BackgroundReader* r) {
  std::unique_lock<std::mutex> held(r->lock);
  for (;;) {
    r->changed.wait(held, [r] { return r->filled < BackgroundReader::kBuffers || r->stopping; });
    if (r->stopping) return;
    // The first free slot: with 4 buffers, head 3 and filled 2 it is (3 + 2) % 4 = 1. It stays
    // right while the lock is released, because giving back a block adds one to head and takes one
    // from filled.
    const unsigned i = (r->head + r->filled) % BackgroundReader::kBuffers;
    held.unlock();
    const RawBlock b = read_block(*r, i);
    held.lock();
    // The slot is filled in before it is counted, so the scan never sees a block without its data.
    r->blocks[i] = b;
    ++r->filled;
    r->changed.notify_all();
    // Nothing more to read after the end, a failure or a Ctrl-Z.
    if (b.size <= 0 || b.ctrl_z != nullptr) return;
  }
}

void write_in_background(BackgroundWriter* w) {
  std::unique_lock<std::mutex> held(w->lock);
  for (;;) {
    w->changed.wait(held, [w] { return w->filled != 0 || w->closing; });
    // `filled` decides, not `closing`: blocks still waiting when the writer is closed are written
    // before the thread ends.
    if (w->filled == 0) return;
    const unsigned i = w->head;
    // After a failure the remaining blocks are dropped but still counted off, or a sink waiting
    // for a free buffer would wait forever.
    const bool skip = w->failed;
    held.unlock();
    const bool ok = skip || write_all(w->file, w->buffers[i], w->sizes[i]);
    const SystemError error = ok ? 0 : last_error();
    held.lock();
    if (!ok) {
      w->failed = true;
      w->error = error;
    }
    // Only now is the buffer given up; while it was being written it still counted as filled, so
    // the sink could not get it.
    w->head = (w->head + 1) % BackgroundWriter::kBuffers;
    --w->filled;
    w->changed.notify_all();
  }
}

// The buffer after the ones waiting, which the sink is to fill next.
unsigned next_buffer(const BackgroundWriter& w) {
  return (w.head + w.filled) % BackgroundWriter::kBuffers;
}

// Hands the sink's full buffer to the writing thread and gives the sink another. The thread starts
// at the first flush, so output that never fills a buffer needs none. A false result may be about
// an earlier block, since this one is often not yet written.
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
    if (!w->failed && !write_all(w->file, data, size)) {
      w->failed = true;
      w->error = last_error();
    }
    return !w->failed;
  }
  std::unique_lock<std::mutex> held(w->lock);
  // Must come before `filled` grows, which moves next_buffer on. From head 0 and filled 0 the size
  // goes to slot 0, and the sink then gets slot 1, whether or not the thread has finished slot 0
  // by then.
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

// The fields are set before the thread starts, as it reads them at once. The thread keeps the
// address of `r`, which must stay in place until finish_background_reader.
void start_background_reader(BackgroundReader& r, FileHandle file) {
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

// Lends the oldest block without copying it; its bytes hold only until the next call. A caller
// must stop at a block with `ctrl_z` set, because the reading thread ends after it and adds no
// more.
RawBlock next_block_ahead(void* context) {
  BackgroundReader& r = *static_cast<BackgroundReader*>(context);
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

// Setting `stopping` under the lock keeps the thread from missing it between its test and its
// sleep. A read already under way is waited for.
void finish_background_reader(BackgroundReader& r) {
  {
    const std::lock_guard<std::mutex> held(r.lock);
    r.stopping = true;
  }
  r.changed.notify_all();
  if (r.thread.joinable()) r.thread.join();
}

void start_background_writer(BackgroundWriter& w, ByteSink& sink, FileHandle file) {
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

bool finish_background_writer(BackgroundWriter& w, ByteSink& sink) {
  bool ok;
  // No thread is running, so what is left in the sink is written here. An error kept by an earlier
  // write in line is not overwritten, as last_error() may have changed since.
  if (!w.thread.joinable()) {
    // Everything fitted in one buffer, or no thread could be started.
    ok = !sink.failed && write_all(w.file, sink.data, sink.size);
    if (!ok && !w.failed) w.error = last_error();
    sink.size = 0;
  } else {
    // The last, partly filled buffer has to be queued before `closing` is set. After the join
    // `failed` is final and can be read without the lock.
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

FileSink::FileSink(FileHandle file, std::size_t capacity, Failures failures)
    : file_(file), buffer_(std::make_unique<unsigned char[]>(capacity)) {
  // The sink holds the address of `file_`, so it works only as long as this object stays where it
  // is.
  sink = ByteSink{buffer_.get(), 0, capacity,
                  failures == Failures::ignored ? flush_console : flush_to_file, &file_};
}

namespace {

bool flush_escaped(void* context, const unsigned char* data, std::size_t size) {
  const std::string shown =
      terminal_safe(std::string_view(reinterpret_cast<const char*>(data), size), true);
  return write_all(*static_cast<FileHandle*>(context),
                   reinterpret_cast<const unsigned char*>(shown.data()), shown.size());
}

}  // namespace

// Only the flush function is exchanged: bytes already waiting in the buffer are escaped too when
// they go out.
void FileSink::escape_on_terminal() {
  if (is_terminal(file_)) sink.flush = flush_escaped;
}

Console::Console() : FileSink(standard_output(), std::size_t{64} * 1024, Failures::ignored) {
  sink.immediate = is_terminal(standard_output());
}

namespace {

// The temporary file is made at the first append, so a run without long words creates none. A
// failure sticks: later appends are refused and `why` keeps the first reason.
bool spill_append(void* context, const unsigned char* data, std::size_t size) {
  auto& f = *static_cast<FileSpill*>(context);
  if (f.failed) return false;
  if (f.file == kNoFile) f.file = create_unnamed_temp();
  if (f.file == kNoFile || !write_all(f.file, data, size)) {
    f.failed = true;
    f.why = "cannot keep a long word in a temporary file: " + describe(last_error());
    return false;
  }
  f.size += size;
  return true;
}

// May give fewer bytes than asked for. Reading nothing at all counts as a failure, because the
// caller asks only for what was appended before.
std::size_t spill_read(void* context, std::uint64_t offset, unsigned char* buffer,
                       std::size_t size) {
  auto& f = *static_cast<FileSpill*>(context);
  if (f.failed || f.file == kNoFile) return 0;
  const long n = read_at(f.file, buffer, size, offset);
  if (n > 0) return static_cast<std::size_t>(n);
  f.failed = true;
  f.why = std::string("cannot read back a long word: ") +
          (n < 0 ? describe(last_error()) : "the temporary file is short");
  return 0;
}

// The file is emptied but kept open, for the next long word to use.
void spill_clear(void* context) {
  auto& f = *static_cast<FileSpill*>(context);
  if (f.file == kNoFile || f.failed) return;
  if (!empty_file(f.file)) {
    f.failed = true;
    f.why = "cannot empty the temporary file of a long word: " + describe(last_error());
  }
  f.size = 0;
}

}  // namespace

// Copies from the current position of `file` to its end. The caller owns the handle returned and
// closes it; on failure the copy is closed here, after `why` is made, since closing could change
// last_error().
FileHandle copy_to_unnamed_temp(FileHandle file, std::string& why) {
  const FileHandle copy = create_unnamed_temp();
  if (copy == kNoFile) {
    why = "cannot make a temporary file: " + describe(last_error());
    return kNoFile;
  }
  unsigned char block[kBlockSize];
  for (;;) {
    const long got = read_some(file, block, sizeof block);
    if (got == 0) break;
    if (got < 0 || !write_all(copy, block, static_cast<std::size_t>(got))) {
      // A write that failed without leaving an error code is reported as a full disk.
      why = got < 0 ? "read error: " + describe(last_error())
                    : "cannot keep the text: " + describe(last_error() != 0 ? last_error() : kNoSpace);
      close_file(copy);
      return kNoFile;
    }
  }
  // Writing left the position at the end, where the next reader would find nothing.
  if (!rewind_file(copy)) {
    why = describe(last_error());
    close_file(copy);
    return kNoFile;
  }
  return copy;
}

int Interrupts::add(const Directory& dir, const std::string& name, const FileStatus& file) {
  const std::shared_lock<SwapLock> held(lock);
  return add_held(dir, name, file);
}

// For a caller that already holds `lock`; `temps_lock_` guards the list itself, as several threads
// may share `lock`. Only the address of `dir` is kept, so the directory must outlive the entry.
// The key returned is the one stored, and none is given twice.
int Interrupts::add_held(const Directory& dir, const std::string& name, const FileStatus& file) {
  const std::lock_guard<std::mutex> listed(temps_lock_);
  temps_.push_back(Temp{next_key_, &dir, name, file});
  return next_key_++;
}

void Interrupts::forget(int key) {
  const std::shared_lock<SwapLock> held(lock);
  forget_held(key);
}

void Interrupts::forget_held(int key) {
  const std::lock_guard<std::mutex> listed(temps_lock_);
  std::erase_if(temps_, [key](const Temp& t) { return t.key == key; });
}

// Passes the recorded status along with each name, so that the file can be compared before it is
// removed. The entries stay listed.
void Interrupts::remove_temps() {
  const std::lock_guard<std::mutex> listed(temps_lock_);
  for (const Temp& t : temps_) remove_if_same(*t.dir, t.name, t.file);
}

FileSpill::~FileSpill() {
  if (file != kNoFile) close_file(file);
}

// The callbacks get the address of `spill`, which must not move while they are in use.
void start_file_spill(FileSpill& spill) {
  spill.spill = WordSpill{spill_append, spill_read, spill_clear, &spill};
}

}  // namespace voke

// Reading a file in text mode, the way the scanner wants it: raw blocks,
// with only what text mode changes taken care of here. A Ctrl-Z ends the
// text, and a CR at the end of a block waits for the next block's first
// byte, so a CR LF pair is never split; the fast scanner reads each pair as
// the LF that text mode delivers.
#include <cstdint>
#include <cstring>

#include "rewrite/fast_scanner.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

}  // namespace

static_assert(kRawBlockRoom >= kScanPadding + 1);

ScanResult scan_blocks(Rewrite& rw, BlockFn next, void* context) {
  scan_begin(rw);
  bool held_cr = false;
  for (;;) {
    const RawBlock b = next(context);
    if (b.size < 0) return ScanResult::read_failed;
    if (b.size == 0) break;
    // A CR held back from the block before goes in front of this one.
    unsigned char* start = b.data;
    auto n = static_cast<std::size_t>(b.size);
    if (held_cr) {
      *--start = '\r';
      ++n;
    }
    if (b.ctrl_z != nullptr) n = static_cast<std::size_t>(b.ctrl_z - start);
    held_cr = b.ctrl_z == nullptr && start[n - 1] == '\r';
    if (held_cr) --n;
    if (b.padded) {
      start[-1] = 0;  // the byte before the text: no CR
      start[n] = 0;   // the held CR, the Ctrl-Z or the room behind: no LF
      fast_scan_raw(rw, start, n);
    } else {
      fast_scan_raw_copy(rw, start, n);
    }
    if (rw.output->failed) return ScanResult::write_failed;
    if (b.ctrl_z != nullptr) break;
  }
  if (held_cr) {
    // The file ended in a CR: one on its own.
    static constexpr unsigned char kCr = '\r';
    fast_scan_raw_copy(rw, &kCr, 1);
  }
  scan_end(rw);
  return rw.output->failed ? ScanResult::write_failed : ScanResult::ok;
}

namespace {

// Blocks read into the caller's buffer: the 2 bytes in front of the block
// are left free, and the room behind it when the buffer has it.
struct BufferBlocks {
  ReadFn read;
  void* context;
  unsigned char* area;
  std::size_t block;
  bool padded;
};

RawBlock next_buffer_block(void* context) {
  auto& r = *static_cast<BufferBlocks*>(context);
  RawBlock b;
  b.data = r.area;
  b.size = r.read(r.context, r.area, r.block);
  b.padded = r.padded;
  if (b.size > 0) {
    b.ctrl_z = static_cast<const unsigned char*>(
        std::memchr(r.area, kCtrlZ, static_cast<std::size_t>(b.size)));
  }
  return b;
}

}  // namespace

ScanResult scan_source(Rewrite& rw, ReadFn read, void* context, unsigned char* buffer,
                       std::size_t capacity) {
  const std::size_t block = (capacity - 1) / 2;
  BufferBlocks blocks{read, context, buffer + 2, block, 2 + block + kRawBlockRoom <= capacity};
  return scan_blocks(rw, next_buffer_block, &blocks);
}

long read_memory(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& input = *static_cast<MemoryInput*>(context);
  std::size_t n = input.rest.size();
  if (n > capacity) n = capacity;
  if (n > input.block_size) n = input.block_size;
  std::memcpy(buffer, input.rest.data(), n);
  input.rest.remove_prefix(n);
  return static_cast<long>(n);
}

RewriteResult rewrite_in_memory(RunSettings settings, InMemoryScan scan, void* context) {
  RewriteResult result;
  unsigned char out_buffer[4096];
  unsigned char console_buffer[8192];  // room for the console's longest runs
  ByteSink output{out_buffer, 0, sizeof out_buffer, flush_to_string, &result.output};
  ByteSink console{console_buffer, 0, sizeof console_buffer, flush_to_string, &result.console};
  Rewrite rw;
  rw.settings = settings;
  rw.output = &output;
  rw.console = &console;
  scan(rw, context);
  sink_drain(output);
  sink_drain(console);
  result.counters = rw.counters;
  return result;
}

RewriteResult rewrite_bytes(std::string_view raw, RunSettings settings, std::size_t block_size) {
  MemoryInput input{raw, block_size == 0 ? 1 : block_size};
  return rewrite_in_memory(
      settings,
      [](Rewrite& rw, void* context) {
        auto& in = *static_cast<MemoryInput*>(context);
        std::string buffer(2 * in.block_size + 1, '\0');
        scan_source(rw, read_memory, &in, reinterpret_cast<unsigned char*>(buffer.data()),
                    buffer.size());
      },
      &input);
}

}  // namespace voke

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

ScanResult scan_source(Rewrite& rw, ReadFn read, void* context, unsigned char* buffer,
                       std::size_t capacity) {
  scan_begin(rw);
  // The buffer holds the byte before the text (never a CR), a CR held back
  // from the block before, the block, and when it is large enough the room
  // that the scanner reads past a block's end.
  const std::size_t block = (capacity - 1) / 2;
  unsigned char* const area = buffer + 2;
  const bool padded = 2 + block + kScanPadding <= capacity;
  bool held_cr = false;
  for (;;) {
    const long got = read(context, area, block);
    if (got < 0) return ScanResult::read_failed;
    if (got == 0) break;
    unsigned char* start = area;
    auto n = static_cast<std::size_t>(got);
    if (held_cr) {
      *--start = '\r';
      ++n;
    }
    const void* ctrl_z = std::memchr(start, kCtrlZ, n);
    if (ctrl_z != nullptr) n = static_cast<std::size_t>(static_cast<const unsigned char*>(ctrl_z) - start);
    held_cr = ctrl_z == nullptr && start[n - 1] == '\r';
    if (held_cr) --n;
    if (padded) {
      start[-1] = 0;
      start[n] = 0;  // the held CR, the Ctrl-Z or the room behind: no LF
      fast_scan_raw(rw, start, n);
    } else {
      fast_scan_raw_copy(rw, start, n);
    }
    if (rw.output->failed) return ScanResult::write_failed;
    if (ctrl_z != nullptr) break;
  }
  if (held_cr) {
    // The file ended in a CR: one on its own.
    static constexpr unsigned char kCr = '\r';
    fast_scan_raw_copy(rw, &kCr, 1);
  }
  scan_end(rw);
  return rw.output->failed ? ScanResult::write_failed : ScanResult::ok;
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

RewriteResult rewrite_bytes(std::string_view raw, RunSettings settings, std::size_t block_size) {
  RewriteResult result;
  unsigned char out_buffer[4096];
  unsigned char console_buffer[1024];
  ByteSink output{out_buffer, 0, sizeof out_buffer, flush_to_string, &result.output};
  ByteSink console{console_buffer, 0, sizeof console_buffer, flush_to_string, &result.console};
  Rewrite rw;
  rw.settings = settings;
  rw.output = &output;
  rw.console = &console;
  MemoryInput input{raw, block_size == 0 ? 1 : block_size};
  std::string buffer(2 * input.block_size + 1, '\0');
  scan_source(rw, read_memory, &input, reinterpret_cast<unsigned char*>(buffer.data()),
              buffer.size());
  sink_drain(output);
  sink_drain(console);
  result.counters = rw.counters;
  return result;
}

}  // namespace voke

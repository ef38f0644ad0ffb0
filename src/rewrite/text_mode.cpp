// Reading a file in text mode, the way the scanner wants it: raw blocks,
// with only what text mode changes taken care of here. A Ctrl-Z ends the
// text, and a CR at the end of a block waits for the next block's first
// byte, which says whether it is half of a CR LF pair; the fast scanner
// reads each pair as the LF that text mode delivers.
#include <cstdint>
#include <cstring>

#include "rewrite/fast_scanner.h"
#include "rewrite/rewrite.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// Scans a lent block's text in place where the scan's reads stay inside
// it, and the rest through a copy: its first bytes, up to a 64-byte
// boundary (the in-place scan reads the byte before it, and its loads then
// never straddle a cache line), and its last kScanPadding bytes. `before`
// is the byte before the block in the file; the byte after it is no LF (a
// CR at the end of a block is held back).
void scan_lent(Rewrite& rw, const unsigned char* d, std::size_t n, unsigned char before) {
  constexpr std::size_t kLine = 64;
  const std::size_t head = kLine - reinterpret_cast<std::uintptr_t>(d) % kLine;  // 1 to 64
  if (n <= head + kScanPadding + 1) {
    fast_scan_raw_copy(rw, d, n, before, 0);
    return;
  }
  const std::size_t tail = n - kScanPadding;
  fast_scan_raw_copy(rw, d, head, before, d[head]);
  fast_scan_raw(rw, d + head, tail - head);
  fast_scan_raw_copy(rw, d + tail, n - tail, d[tail - 1], 0);
}

}  // namespace

namespace {

ScanResult scan_all_blocks(Rewrite& rw, BlockFn next, void* context) {
  scan_begin(rw);
  bool held_cr = false;
  unsigned char before = 0;  // the last byte scanned
  static constexpr unsigned char kCr = '\r';
  for (;;) {
    const RawBlock b = next(context);
    if (b.size < 0) return ScanResult::read_failed;
    if (b.size == 0) break;
    const unsigned char* d = b.data;
    auto n = b.ctrl_z != nullptr ? static_cast<std::size_t>(b.ctrl_z - d)
                                 : static_cast<std::size_t>(b.size);
    if (held_cr) {
      // The CR held back from the block before: now its next byte is known.
      fast_scan_raw_copy(rw, &kCr, 1, before, n != 0 ? d[0] : 0);
      before = kCr;
    }
    held_cr = b.ctrl_z == nullptr && n != 0 && d[n - 1] == '\r';
    if (held_cr) --n;
    if (n != 0) {
      scan_lent(rw, d, n, before);
      before = d[n - 1];
    }
    if (rw.output->failed) return ScanResult::write_failed;
    if (b.ctrl_z != nullptr) break;
  }
  if (held_cr) {
    // The file ended in a CR: one on its own.
    fast_scan_raw_copy(rw, &kCr, 1, before, 0);
  }
  scan_end(rw);
  return rw.output->failed ? ScanResult::write_failed : ScanResult::ok;
}

}  // namespace

ScanResult scan_blocks(Rewrite& rw, BlockFn next, void* context) {
  const ScanResult result = scan_all_blocks(rw, next, context);
  // A run cut short by a failure shows the count it reached, too.
  if (rw.counter != nullptr) rw.counter->finish();
  return result;
}

RawBlock next_buffer_block(void* context) {
  auto& r = *static_cast<BufferBlocks*>(context);
  RawBlock b;
  b.data = r.area;
  b.size = r.read(r.context, r.area, r.block);
  if (b.size > 0) {
    b.ctrl_z = static_cast<const unsigned char*>(
        std::memchr(r.area, kCtrlZ, static_cast<std::size_t>(b.size)));
  }
  return b;
}

Rewrite rewrite_for(const RewriteSetup& setup) {
  Rewrite rw;
  rw.settings = setup.settings;
  rw.output = setup.output;
  rw.counter = setup.counter;
  rw.spill = setup.spill;
  if (setup.scanner != nullptr) rw.scanner = setup.scanner;
  return rw;
}

void add_counts(RunCounters& to, const RunCounters& from) {
  to.lines += from.lines;
  to.comment_lines += from.comment_lines;
  to.words_analysed += from.words_analysed;
  to.commands_converted += from.commands_converted;
}

ScanResult scan_source(Rewrite& rw, ReadFn read, void* context, unsigned char* buffer,
                       std::size_t capacity) {
  BufferBlocks blocks{read, context, buffer, capacity};
  return scan_blocks(rw, next_buffer_block, &blocks);
}

ScanResult rewrite_blocks(const RewriteSetup& setup, BlockFn next, void* context,
                          RunCounters& counters) {
  Rewrite rw = rewrite_for(setup);
  const ScanResult result = scan_blocks(rw, next, context);
  add_counts(counters, rw.counters);
  return result;
}

ScanResult rewrite_stream(const RewriteSetup& setup, ReadFn read, void* context,
                          unsigned char* buffer, std::size_t capacity, RunCounters& counters) {
  Rewrite rw = rewrite_for(setup);
  const ScanResult result = scan_source(rw, read, context, buffer, capacity);
  add_counts(counters, rw.counters);
  return result;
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

RewriteResult rewrite_in_memory(RunSettings settings, InMemoryScan scan, void* context,
                                const ScanImplementation* scanner) {
  RewriteResult result;
  unsigned char out_buffer[4096];
  unsigned char console_buffer[8192];  // room for the counter's longest runs
  ByteSink output{out_buffer, 0, sizeof out_buffer, flush_to_string, &result.output};
  ByteSink console{console_buffer, 0, sizeof console_buffer, flush_to_string, &result.console};
  LineCounter counter(console);
  Rewrite rw;
  rw.settings = settings;
  rw.output = &output;
  rw.counter = &counter;
  if (scanner != nullptr) rw.scanner = scanner;
  scan(rw, context);
  sink_drain(output);
  sink_drain(console);
  result.counters = rw.counters;
  return result;
}

RewriteResult rewrite_bytes(std::string_view raw, RunSettings settings, std::size_t block_size,
                            const ScanImplementation* scanner) {
  MemoryInput input{raw, block_size == 0 ? 1 : block_size};
  return rewrite_in_memory(
      settings,
      [](Rewrite& rw, void* context) {
        auto& in = *static_cast<MemoryInput*>(context);
        std::string buffer(in.block_size, '\0');
        scan_source(rw, read_memory, &in, reinterpret_cast<unsigned char*>(buffer.data()),
                    buffer.size());
      },
      &input, scanner);
}

}  // namespace voke

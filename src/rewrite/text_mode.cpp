#include <cstring>

#include "rewrite/reference.h"
#include "voke/rewrite.h"

namespace voke {
std::size_t text_mode_decode(TextModeReader& reader, const unsigned char* in, std::size_t size,
                             unsigned char* out) {
  return reference_text_mode_decode(reader, in, size, out);
}

std::size_t text_mode_finish(TextModeReader& reader, unsigned char* out) {
  if (!reader.pending_cr || reader.ended) return 0;
  reader.pending_cr = false;
  out[0] = '\r';
  return 1;
}

ScanResult scan_source(Rewrite& rw, ReadFn read, void* context, unsigned char* buffer,
                       std::size_t capacity) {
  scan_begin(rw);
  TextModeReader reader;
  // Raw bytes land one place in, so the decoded text, at most one byte longer
  // (a CR held back from the block before), fits in place in front of them.
  unsigned char* raw = buffer + 1;
  while (!reader.ended) {
    const long got = read(context, raw, capacity - 1);
    if (got < 0) return ScanResult::read_failed;
    std::size_t n;
    if (got == 0) {
      n = text_mode_finish(reader, buffer);
      scan_block(rw, buffer, n);
      break;
    }
    n = text_mode_decode(reader, raw, static_cast<std::size_t>(got), buffer);
    scan_block(rw, buffer, n);
    if (rw.output->failed) return ScanResult::write_failed;
  }
  scan_end(rw);
  return rw.output->failed ? ScanResult::write_failed : ScanResult::ok;
}

namespace {

struct MemoryInput {
  std::string_view rest;
  std::size_t block_size;
};

long read_memory(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& input = *static_cast<MemoryInput*>(context);
  std::size_t n = input.rest.size();
  if (n > capacity) n = capacity;
  if (n > input.block_size) n = input.block_size;
  std::memcpy(buffer, input.rest.data(), n);
  input.rest.remove_prefix(n);
  return static_cast<long>(n);
}

bool append_to_string(void* context, const unsigned char* data, std::size_t size) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

}  // namespace

RewriteResult rewrite_bytes(std::string_view raw, RunSettings settings, std::size_t block_size) {
  RewriteResult result;
  unsigned char out_buffer[4096];
  unsigned char console_buffer[1024];
  ByteSink output{out_buffer, 0, sizeof out_buffer, append_to_string, &result.output};
  ByteSink console{console_buffer, 0, sizeof console_buffer, append_to_string, &result.console};
  Rewrite rw;
  rw.settings = settings;
  rw.output = &output;
  rw.console = &console;
  MemoryInput input{raw, block_size == 0 ? 1 : block_size};
  std::string buffer(input.block_size + 1, '\0');
  scan_source(rw, read_memory, &input, reinterpret_cast<unsigned char*>(buffer.data()),
              buffer.size());
  sink_drain(output);
  sink_drain(console);
  result.counters = rw.counters;
  return result;
}

}  // namespace voke

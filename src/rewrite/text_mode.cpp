// Text-mode reading in bulk. Only two bytes change the text: the CR of a
// CR LF pair goes, and a Ctrl-Z ends it. Sixteen bytes at a time are copied
// whole, and a chunk with CR LF pairs is copied as overlapping stores, each
// from a pair's LF on, so a line end costs no branch. Rarer chunks (a
// Ctrl-Z, three pairs) go byte by byte. x86-64
// guarantees SSE2.
#include <emmintrin.h>

#include <cstring>

#include "rewrite/fast_scanner.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

}  // namespace

std::size_t text_mode_decode(TextModeReader& reader, const unsigned char* in, std::size_t size,
                             unsigned char* out) {
  if (reader.ended || size == 0) return 0;
  unsigned char* o = out;
  std::size_t i = 0;
  if (reader.pending_cr) {
    // The previous block ended in CR; this block's first byte decides.
    reader.pending_cr = false;
    if (in[0] == '\n') {
      *o++ = '\n';
      i = 1;
    } else {
      *o++ = '\r';
    }
  }
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i ctrl_z = _mm_set1_epi8(static_cast<char>(kCtrlZ));
  // o is never more than one byte past in's position, so with 34 bytes left
  // all stores stay inside the size + 1 bytes of out, and the loads inside
  // the input.
  while (i + 34 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
    const auto pairs = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(next, lf))));
    const unsigned later = pairs & (pairs - 1);
    const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ctrl_z)));
    if ((ends | (later & (later - 1))) == 0) {
      // Up to two pairs: the bytes after each pair's CR are stored again
      // one place further back. A missing pair stores past the chunk, where
      // the next chunk overwrites it.
      const auto first = static_cast<unsigned>(__builtin_ctz(pairs | 0x10000));
      const auto second = static_cast<unsigned>(__builtin_ctz(later | 0x20000));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + first),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + first + 1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + second - 1),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + second + 1)));
      o += 16 - (pairs != 0) - (later != 0);
      i += 16;
      continue;
    }
    for (const std::size_t stop = i + 16; i < stop;) {
      const unsigned char c = in[i];
      if (c == kCtrlZ) {
        reader.ended = true;
        return static_cast<std::size_t>(o - out);
      }
      if (c == '\r' && in[i + 1] == '\n') {
        *o++ = '\n';
        i += 2;
      } else {
        *o++ = c;
        ++i;
      }
    }
  }
  for (; i < size; ++i) {
    const unsigned char c = in[i];
    if (c == kCtrlZ) {
      reader.ended = true;
      break;
    }
    if (c == '\r') {
      if (i + 1 == size) {
        reader.pending_cr = true;
        break;
      }
      if (in[i + 1] == '\n') {
        *o++ = '\n';
        ++i;
        continue;
      }
    }
    *o++ = c;
  }
  return static_cast<std::size_t>(o - out);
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
  // The buffer holds the raw block and, in front of it, the decoded text,
  // at most one byte longer (a CR held back from the block before). The
  // decoder copies in whole 16-byte stores, so the two must not overlap.
  const std::size_t block = (capacity - 1) / 2;
  unsigned char* raw = buffer + block + 1;
  while (!reader.ended) {
    const long got = read(context, raw, block);
    if (got < 0) return ScanResult::read_failed;
    std::size_t n;
    if (got == 0) {
      n = text_mode_finish(reader, buffer);
      scan_block(rw, buffer, n);
      break;
    }
    n = text_mode_decode(reader, raw, static_cast<std::size_t>(got), buffer);
    if (block >= kScanPadding) {
      // The raw block lies behind the decoded text, so reading past its
      // end is safe.
      fast_scan_padded_block(rw, buffer, n);
    } else {
      scan_block(rw, buffer, n);
    }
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
  std::string buffer(2 * input.block_size + 1, '\0');
  scan_source(rw, read_memory, &input, reinterpret_cast<unsigned char*>(buffer.data()),
              buffer.size());
  sink_drain(output);
  sink_drain(console);
  result.counters = rw.counters;
  return result;
}

}  // namespace voke

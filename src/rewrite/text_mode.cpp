// Text-mode reading in bulk. Only two bytes change the text: the CR of a
// CR LF pair goes, and a Ctrl-Z ends it. A chunk of 16 bytes (32 with AVX2)
// is copied whole, and then again from each pair's LF on, one place further
// back for each pair before it: a line end costs a store, not a branch.
// Chunks with a Ctrl-Z, and the SSE2 version's chunks with three pairs, go
// byte by byte.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "rewrite/fast_scanner.h"
#include "rewrite/reference.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// Where a decoding loop stopped.
struct Decoded {
  std::size_t i;     // the next input byte
  unsigned char* o;  // the next output byte
  bool ended;        // a Ctrl-Z was found
};

// The rules byte by byte, for in[i, stop) where stop < size, so the byte
// after a CR is always there.
inline Decoded decode_bytes(const unsigned char* in, std::size_t i, std::size_t stop,
                            unsigned char* o) {
  while (i < stop) {
    const unsigned char c = in[i];
    if (c == kCtrlZ) return {i, o, true};
    if (c == '\r' && in[i + 1] == '\n') {
      *o++ = '\n';
      i += 2;
    } else {
      *o++ = c;
      ++i;
    }
  }
  return {i, o, false};
}

// o is never more than one byte past in's position, so while `room` bytes
// are left, every store stays inside the size + 1 bytes of out and every
// load inside the input.
Decoded decode_sse2(const unsigned char* in, std::size_t size, std::size_t i, unsigned char* o) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i ctrl_z = _mm_set1_epi8(static_cast<char>(kCtrlZ));
  constexpr std::size_t kRoom = 34;
  while (i + kRoom <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
    const auto pairs = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(next, lf))));
    const unsigned later = pairs & (pairs - 1);
    const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ctrl_z)));
    if ((ends | (later & (later - 1))) != 0) {
      const Decoded d = decode_bytes(in, i, i + 16, o);
      if (d.ended) return d;
      i = d.i;
      o = d.o;
      continue;
    }
    // A missing pair stores past the chunk, where the next one overwrites.
    const auto first = static_cast<unsigned>(__builtin_ctz(pairs | 0x10000));
    const auto second = static_cast<unsigned>(__builtin_ctz(later | 0x20000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + first),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + first + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + second - 1),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + second + 1)));
    o += 16 - (pairs != 0) - (later != 0);
    i += 16;
  }
  return {i, o, false};
}

// The same for processors with AVX2, 32 bytes at a time.
[[gnu::target("avx2,bmi,popcnt")]] Decoded decode_avx2(const unsigned char* in, std::size_t size,
                                                       std::size_t i, unsigned char* o) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i ctrl_z = _mm256_set1_epi8(static_cast<char>(kCtrlZ));
  constexpr std::size_t kRoom = 66;
  while (i + kRoom <= size) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 1));
    const auto ends =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ctrl_z)));
    if (ends != 0) {
      const Decoded d = decode_bytes(in, i, i + 32, o);
      if (d.ended) return d;
      i = d.i;
      o = d.o;
      continue;
    }
    const std::uint64_t pairs = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(next, lf))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
    // The first two pairs without a branch (a missing one stores past the
    // chunk, where the next one overwrites), any further ones in a loop.
    const std::uint64_t later = pairs & (pairs - 1);
    const auto first = static_cast<unsigned>(__builtin_ctzll(pairs | (std::uint64_t{1} << 32)));
    const auto second = static_cast<unsigned>(__builtin_ctzll(later | (std::uint64_t{1} << 33)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + first),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + first + 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + second - 1),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + second + 1)));
    unsigned before = 2;
    for (std::uint64_t rest = later & (later - 1); rest != 0; rest &= rest - 1, ++before) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(rest));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at - before),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + at + 1)));
    }
    o += 32 - static_cast<unsigned>(__builtin_popcountll(pairs));
    i += 32;
  }
  return {i, o, false};
}

using DecodeFn = Decoded (*)(const unsigned char*, std::size_t, std::size_t, unsigned char*);

DecodeFn g_decode = scanner_isa_available(ScannerIsa::avx2) ? decode_avx2 : decode_sse2;

}  // namespace

void use_decoder_isa(ScannerIsa isa) {
  g_decode = isa == ScannerIsa::avx2 ? decode_avx2 : decode_sse2;
}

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
  const Decoded d = g_decode(in, size, i, o);
  if (d.ended) {
    reader.ended = true;
    return static_cast<std::size_t>(d.o - out);
  }
  // The tail where no whole chunk fits follows the rules byte by byte.
  return static_cast<std::size_t>(d.o - out) +
         reference_text_mode_decode(reader, in + d.i, size - d.i, d.o);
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

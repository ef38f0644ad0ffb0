// The fast scanner. It takes exactly the decisions of the reference scanner
// on the text that text-mode reading delivers, but works on the file's raw
// bytes, 64 at a time instead of one character at a time:
// 1. Compares of a vector's width (in plain C++, a table lookup a byte) turn
//    the window into bit masks: line ends, the bytes that open or close a
//    comment or quoted text, the bytes that end a word (the CR of a CR LF
//    pair among them, since text mode drops it), open parentheses, and the
//    letters that each case would change.
// 2. A walk over only the bytes that can change the mode ('*', '&', the
//    quotes, and the line ends of lines that hold a '*' or '&') marks where
//    plain text starts and stops; a prefix xor turns the marks into the mask
//    of plain text.
// 3. Each word (a run of plain word bytes) is tested against the keys in
//    constant time: its four key symbols index a bitmap of the key prefixes.
//    Its case changes follow from a few bits per word; the function names
//    come from one carry over the word and parenthesis masks turned round.
// 4. The window goes out whole, tabs turned into spaces and the marked
//    letters flipped: a CR LF pair is already what the output holds, and
//    only an LF on its own needs a CR put in front of it.
// There is no per-byte branch, and no step waits on the length of the word
// before it. A word longer than a window is written on its own; only a word
// cut by the end of a range is gathered in the WordBuffer, and of a very
// long one only as much as its case needs. The line counts of a range go to
// the line counter when the range is done.
//
// The window scan is written once (window_scan.h) over a small wrapper of
// each instruction set's vectors: plain C++ words for every processor
// (scan_portable.cpp), SSE2 and AVX2 on x86-64 (scan_x86.cpp), NEON on
// aarch64 (scan_neon.cpp). Which one runs is chosen once per run, and held
// by the run.
#include "rewrite/fast_scanner.h"

#include <cstring>

#include "rewrite/scan_common.h"
#include "rewrite/scan_implementations.h"

namespace voke {
namespace scan {

[[gnu::noinline]] unsigned char* flush(const Out& out, const unsigned char* at) {
  const auto n = static_cast<std::size_t>(at - out.base);
  if (out.staged) {
    sink_write(*out.sink, out.base, n);
  } else {
    out.sink->size = n;
    sink_drain(*out.sink);
    out.base = out.sink->data;
    out.limit = out.base + out.sink->capacity - kStepOut;
  }
  return out.base;
}

}  // namespace scan

namespace {

constexpr unsigned char kCtrlZ = 0x1A;

static_assert(scan::kPad <= kScanPadding);

scan::Cases cases_for(const RunSettings& settings) {
  const bool cu = settings.commands_case == CaseChoice::upper;
  const bool fu = settings.functions_case == CaseChoice::upper;
  return {cu, fu, cu ? &kToUpper : &kToLower, fu ? &kToUpper : &kToLower};
}

scan::Scanner start(Rewrite& rw, unsigned char* stage) {
  ByteSink& sink = *rw.output;
  scan::Out out;
  out.sink = &sink;
  out.staged = sink.capacity < 8 * scan::kStepOut;
  if (out.staged) {
    out.base = stage;
    out.limit = stage + scan::kStageSize - scan::kStepOut;
  } else {
    out.base = sink.data;
    out.limit = sink.data + sink.capacity - scan::kStepOut;
  }
  return scan::Scanner{rw, out, cases_for(rw.settings)};
}

}  // namespace

ScanImplementations scan_implementations() {
  ScanImplementations found;
  const auto add = [&found](const ScanImplementation& s) {
    if (s.runs_here()) found.list[found.size++] = &s;
  };
#if defined(VOKE_SCAN_X86)
  add(pext_is_fast() ? kAvx2Scan : kAvx2NoPextScan);
  add(pext_is_fast() ? kAvx2NoPextScan : kAvx2Scan);
  add(kSse2Scan);
#endif
#if defined(VOKE_SCAN_NEON)
  add(kNeonScan);
#endif
  add(kPortableScan);
  return found;
}

const ScanImplementation& best_scan_implementation() {
  // Chosen once, when first asked for, and never changed after.
  static const ScanImplementation* const best = scan_implementations().list[0];
  return *best;
}

const char* scan_implementation_name(const ScanImplementation& scanner) { return scanner.name; }

void fast_scan_raw(Rewrite& rw, const unsigned char* data, std::size_t size) {
  alignas(32) unsigned char stage[scan::kStageSize];
  const scan::Scanner s = start(rw, stage);
  rw.scanner->scan_range(s, data, data + size);
}

void fast_scan_raw_copy(Rewrite& rw, const unsigned char* data, std::size_t size,
                        unsigned char before, unsigned char after) {
  alignas(32) unsigned char stage[scan::kStageSize];
  const scan::Scanner s = start(rw, stage);
  // Each piece goes through a copy with the byte before it in front and
  // room to read past it; the byte after it is the next piece's first, so a
  // CR LF pair across two pieces is still seen as one.
  constexpr std::size_t kPiece = 4096;
  alignas(32) unsigned char copy[1 + kPiece + scan::kPad] = {};
  while (size != 0) {
    const bool more = size > kPiece;
    const std::size_t n = more ? kPiece : size;
    copy[0] = before;
    std::memcpy(copy + 1, data, n);
    copy[1 + n] = more ? data[n] : after;
    rw.scanner->scan_range(s, copy + 1, copy + 1 + n);
    before = data[n - 1];
    data += n;
    size -= n;
  }
}

void fast_scan_end(Rewrite& rw) {
  if (rw.state.word_pending) {
    alignas(32) unsigned char stage[scan::kStageSize];
    const scan::Scanner s = start(rw, stage);
    unsigned char* at = s.out.staged ? s.out.base : rw.output->data + rw.output->size;
    const scan::Emitted w = rw.scanner->finish_word(s, at);
    if (s.out.staged) {
      scan::flush(s.out, w.at);
    } else {
      rw.output->size = static_cast<std::size_t>(w.at - rw.output->data);
    }
    ++rw.counters.words_analysed;
    rw.counters.commands_converted += w.matched;
    rw.state.word_pending = 0;
  }
  put_output(rw, kCtrlZ);
}

}  // namespace voke

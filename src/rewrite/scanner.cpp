// The scanner's entry points. Blocks go to the fast scanner; the reference
// scanner (reference_scanner.cpp) is what it is tested against.
#include "rewrite/fast_scanner.h"
#include "rewrite/rewrite.h"

namespace voke {

void scan_begin(Rewrite& rw) {
  rw.word.text.clear();
  if (rw.counter != nullptr) rw.counter->heading();
}

void scan_block(Rewrite& rw, const unsigned char* data, std::size_t size) {
  // The fast scanner reads raw bytes: the text goes back to them (each LF
  // as CR LF, and a CR before an LF stays a CR on its own) a piece at a time.
  unsigned char raw[4096];
  while (size != 0) {
    std::size_t i = 0;
    std::size_t n = 0;
    for (; i < size && n + 2 <= sizeof raw; ++i) {
      if (data[i] == '\n') raw[n++] = '\r';
      raw[n++] = data[i];
    }
    fast_scan_raw_copy(rw, raw, n);
    data += i;
    size -= i;
  }
}

void scan_end(Rewrite& rw) {
  fast_scan_end(rw);
  if (rw.counter != nullptr) rw.counter->finish();
}

}  // namespace voke

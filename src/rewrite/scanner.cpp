// The scanner's entry points. Blocks go to the fast scanner; the reference
// scanner (reference_scanner.cpp) is what it is tested against.
#include "rewrite/fast_scanner.h"
#include "voke/rewrite.h"

namespace voke {

void scan_begin(Rewrite& rw) {
  rw.word.text.clear();
  static constexpr char kHeading[] = "\r\n\r\nChecking line: ";
  sink_write(*rw.console, kHeading, sizeof kHeading - 1);
  sink_message_done(*rw.console);
}

void scan_block(Rewrite& rw, const unsigned char* data, std::size_t size) {
  fast_scan_block(rw, data, size);
}

void scan_end(Rewrite& rw) { fast_scan_end(rw); }

}  // namespace voke

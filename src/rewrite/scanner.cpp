#include "rewrite/reference.h"
#include "voke/rewrite.h"

namespace voke {

void scan_begin(Rewrite& rw) {
  rw.word.text.clear();
  static constexpr char kHeading[] = "\r\n\r\nChecking line: ";
  sink_write(*rw.console, kHeading, sizeof kHeading - 1);
  sink_message_done(*rw.console);
}

void scan_block(Rewrite& rw, const unsigned char* data, std::size_t size) {
  reference_scan_block(rw, data, size);
}

void scan_end(Rewrite& rw) { reference_scan_end(rw); }

}  // namespace voke

#include <cstdio>
#include <string>

#include "voke/report.h"

namespace voke {

// Minimal until the full report lands.
std::string format_fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

void print_statistics(ByteSink& console, const RunCounters& counters, const RunSettings&) {
  std::string text = "\r\n\r\nStats:\r\nLines of code checked..........: " +
                     std::to_string(counters.lines) + "\r\n";
  sink_write(console, text.data(), text.size());
}

}  // namespace voke

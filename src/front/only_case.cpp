#include "front/only_case.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void only_case_raw(OnlyCase& merge, const unsigned char* data, std::size_t size) {
  if (merge.ended) {
    sink_write(*merge.next, data, size);
    return;
  }
  // Matched bytes are dropped now and then, so the queue holds about a
  // block and the word being gathered.
  if (merge.used > 65536 && merge.used * 2 > merge.raw.size()) {
    merge.raw.erase(0, merge.used);
    merge.used = 0;
  }
  merge.raw.append(reinterpret_cast<const char*>(data), size);
}

bool only_case_flush(void* context, const unsigned char* data, std::size_t size) {
  auto& m = *static_cast<OnlyCase*>(context);
  ByteSink& next = *m.next;
  for (std::size_t i = 0; i < size && !m.ended; ++i) {
    const unsigned char r = data[i];
    if (r == kCtrlZ) {
      // The rewritten text's last byte: the stored Ctrl-Z and what follows
      // it, if the file has one, go out as they are.
      m.ended = true;
      sink_write(next, m.raw.data() + m.used, m.raw.size() - m.used);
      m.raw.clear();
      m.used = 0;
      break;
    }
    if (m.used == m.raw.size()) {
      // Never: the scan writes only what it has read. Keep its byte.
      sink_put(next, r);
      continue;
    }
    const auto b = static_cast<unsigned char>(m.raw[m.used]);
    if (b == '\n' && !m.after_cr && r == '\r') continue;  // the CR put before a bare LF
    ++m.used;
    m.after_cr = b == '\r';
    sink_put(next, is_letter(b) ? r : b);
  }
  return !next.failed;
}

std::string only_case_text(const std::string& raw, const std::string& rewritten) {
  std::string merged;
  unsigned char buffer[4096];
  ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &merged};
  OnlyCase merge;
  merge.next = &out;
  only_case_raw(merge, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  only_case_flush(&merge, reinterpret_cast<const unsigned char*>(rewritten.data()),
                  rewritten.size());
  sink_drain(out);
  return merged;
}

}  // namespace voke

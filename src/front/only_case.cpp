#include "front/only_case.h"

#include <algorithm>

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// How much of the spill comes back into memory at a time.
constexpr std::size_t kRefill = std::size_t{64} * 1024;

// Brings the next bytes waiting in the spill into `raw`, all of which is
// matched; false when none wait or they could not be read.
bool refill(OnlyCase& m) {
  if (m.spill == nullptr || m.spill_failed || m.spill_at == m.spilled) return false;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRefill, m.spilled - m.spill_at));
  m.raw.resize(n);
  m.used = 0;
  const std::size_t got = m.spill->read(m.spill->context, m.spill_at,
                                        reinterpret_cast<unsigned char*>(m.raw.data()), n);
  if (got == 0) {
    m.spill_failed = true;
    m.raw.clear();
    return false;
  }
  m.raw.resize(got);
  m.spill_at += got;
  if (m.spill_at == m.spilled) {
    // All of it is back: the next bytes read may stay in memory again.
    m.spill->clear(m.spill->context);
    m.spilled = 0;
    m.spill_at = 0;
  }
  return true;
}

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
  if (merge.spill != nullptr &&
      (merge.spilled != merge.spill_at || merge.raw.size() - merge.used + size > kOnlyCaseHeld)) {
    if (merge.spill_failed) return;
    if (!merge.spill->append(merge.spill->context, data, size)) {
      merge.spill_failed = true;
      return;
    }
    merge.spilled += size;
    return;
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
      while (refill(m)) {
        sink_write(next, m.raw.data(), m.raw.size());
        m.raw.clear();
      }
      break;
    }
    if (m.used == m.raw.size() && !refill(m)) {
      if (m.spill_failed) return false;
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
  return !next.failed && !m.spill_failed;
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

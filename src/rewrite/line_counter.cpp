// The running line counter's bytes. Redirected, a file of millions of lines
// writes tens of megabytes of counts, so the text of the next count is kept
// and raised in place, and counts that differ only in their last digit go
// out as whole rows of stores.
#include "voke/line_counter.h"

#include <cstring>

namespace voke {
namespace {

constexpr char kBackspace = 0x08;

// Sixteen bytes of count text as one vector, so that a row of counts is
// made by adding to it instead of touching bytes; the compiler's vector
// type is a register of the processor's own vectors where it has them. A
// digit never passes '9' + 10 in a row, so an add never carries.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store16(unsigned char* p, Bytes16 v) { std::memcpy(p, &v, sizeof v); }

// 1 in byte `i` (< 16), 0 elsewhere.
Bytes16 one_at(std::size_t i) {
  char bytes[16] = {};
  bytes[i] = 1;
  return load16(bytes);
}

}  // namespace

void LineCounter::heading() {
  static constexpr char kHeading[] = "\r\n\r\nChecking line: ";
  sink_write(*console_, kHeading, sizeof kHeading - 1);
  sink_message_done(*console_);
}

void LineCounter::set_text(std::uint64_t value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) text_[i] = digits[n - 1 - i];
  for (std::size_t i = 0; i < n; ++i) text_[n + i] = kBackspace;
  digits_ = n;
}

// Raises the count's text by one in the digit before position `i` (all the
// digits from `i` on are already '0'), carrying into the digits before it;
// only a carry out of the leading digit (9 -> 10, 99 -> 100, ...) rebuilds
// the text, for `value`, the count it must then hold.
void LineCounter::raise_digit(std::size_t i, std::uint64_t value) {
  while (i != 0 && text_[i - 1] == '9') text_[--i] = '0';
  if (i != 0) [[likely]] {
    ++text_[i - 1];
  } else {
    set_text(value);
  }
}

// Shows the count `value` as its digits and as many backspaces. The text is
// prepared one count ahead: raising it right after the copy keeps those
// byte stores far from the next copy's loads, which would otherwise have to
// wait for them.
void LineCounter::show_one(std::uint64_t value) {
  if (value_ != value || digits_ == 0) [[unlikely]] {
    set_text(value);
  }
  ByteSink& sink = *console_;
  const std::size_t n = 2 * digits_;
  if (sink.capacity - sink.size >= sizeof text_) [[likely]] {
    // A fixed-size copy is a few register moves; the bytes past n are
    // overwritten by whatever comes next.
    std::memcpy(sink.data + sink.size, text_, sizeof text_);
    sink.size += n;
  } else {
    sink_write(sink, text_, n);
  }
  sink_message_done(sink);
  raise_digit(digits_, value + 1);  // the text by one, in place
  value_ = value + 1;
}

void LineCounter::show(std::uint64_t first, std::uint64_t count) {
  if (count == 0) return;
  if (gate_ != nullptr) {
    // Only the newest count can be worth a write; the ones before it would
    // be overwritten at once.
    const std::uint64_t last = first + count - 1;
    if (gate_(gate_context_)) {
      show_one(last);
      held_ = 0;
    } else {
      held_ = last;
    }
    return;
  }
  std::uint64_t lines = first - 1;
  ByteSink& sink = *console_;
  constexpr std::size_t kRun = std::size_t{10} * 32;  // the most a run writes, overrun included
  constexpr std::size_t kHundred = std::size_t{100} * 32;
  while (count != 0) {
    if (value_ != lines + 1 || digits_ == 0) {
      set_text(lines + 1);
      value_ = lines + 1;
    }
    const std::size_t digits = digits_;
    if (sink.immediate || digits > 15 || sink.capacity < kRun) [[unlikely]] {
      show_one(++lines);
      --count;
      continue;
    }
    const auto units = static_cast<unsigned>(text_[digits - 1] - '0');
    const std::size_t length = 2 * digits;
    // The last digit lies in the first vector: at most 15 digits.
    const Bytes16 one = one_at(digits - 1);
    Bytes16 low = load16(text_);
    const Bytes16 high = load16(text_ + 16);
    if (count >= 100 && digits >= 3 && units == 0 && text_[digits - 2] == '0' &&
        sink.capacity >= kHundred) {
      // A whole hundred: ten rows of ten, the tens digit raised from row to
      // row, and the text itself touched once, for the carry.
      if (sink.capacity - sink.size < kHundred) sink_drain(sink);
      const Bytes16 ten = one_at(digits - 2);
      unsigned char* at = sink.data + sink.size;
      for (std::size_t r = 0; r < 10; ++r) {
        Bytes16 v = low;
        for (std::size_t i = 0; i < 10; ++i) {
          store16(at + i * length, v);
          if (length > 16) store16(at + i * length + 16, high);
          v += one;
        }
        at += 10 * length;
        low += ten;
      }
      sink.size += 100 * length;
      lines += 100;
      count -= 100;
      value_ = lines + 1;
      raise_digit(digits - 2, lines + 1);
      continue;
    }
    const std::uint64_t run = count < 10 - units ? count : 10 - units;
    if (sink.capacity - sink.size < kRun) sink_drain(sink);
    unsigned char* at = sink.data + sink.size;
    // All ten stores every time, so the loop never ends at a varying place;
    // those past the run are overwritten by what follows.
    if (length <= 16) {
      for (std::size_t i = 0; i < 10; ++i) {
        store16(at + i * length, low);
        low += one;
      }
    } else {
      for (std::size_t i = 0; i < 10; ++i) {
        store16(at + i * length, low);
        store16(at + i * length + 16, high);
        low += one;
      }
    }
    sink.size += static_cast<std::size_t>(run) * length;
    lines += run;
    count -= run;
    value_ = lines + 1;
    if (units + run == 10) {
      // The last digit has passed 9: carry into the digits before it.
      text_[digits - 1] = '0';
      raise_digit(digits - 1, lines + 1);
    } else {
      text_[digits - 1] = static_cast<char>('0' + units + run);
    }
  }
}

void LineCounter::finish() {
  if (held_ != 0) show_one(held_);
  held_ = 0;
}

}  // namespace voke

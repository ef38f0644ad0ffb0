// The running line counter on the console: the progress heading, then each
// count as its digits followed by as many backspaces, so that the next count
// overwrites it. The scanner tells it how many lines have ended; it makes
// the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voke/sink.h"

namespace voke {

/// Asked whether a count may be written now; false lets the counter skip it.
using ShowGate = bool (*)(void* context);

class LineCounter {
 public:
  /// A counter on `console` that writes every count, byte for byte.
  explicit LineCounter(ByteSink& console) : console_(&console) {}

  /// A counter that writes a count only when `gate` allows it, and always
  /// the last one: for a terminal, where every count would cost a write.
  LineCounter(ByteSink& console, ShowGate gate, void* context)
      : console_(&console), gate_(gate), gate_context_(context) {}

  /// The console the counter writes to.
  ByteSink& console() const { return *console_; }

  /// Writes the progress heading.
  void heading();

  /// Shows the counts `first` to `first + count - 1`, one after the other.
  void show(std::uint64_t first, std::uint64_t count);

  /// Shows the last count if the gate held it back.
  void finish();

 private:
  void set_text(std::uint64_t value);
  void raise_digit(std::size_t i, std::uint64_t value);
  void show_one(std::uint64_t value);

  ByteSink* console_;
  ShowGate gate_ = nullptr;
  void* gate_context_ = nullptr;
  // The next count's text: its digits and as many backspaces, raised in
  // place from one count to the next instead of being formatted anew.
  char text_[48] = {};
  std::size_t digits_ = 0;     // 0 until the first count
  std::uint64_t value_ = 0;    // the count that `text_` holds
  std::uint64_t held_ = 0;     // the last count the gate held back, or 0
};

}  // namespace voke

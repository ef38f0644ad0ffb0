// Helpers for the tests that drive the in-memory core.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "rewrite/reference.h"
#include "rewrite/rewrite.h"

namespace voke::test {

/// The default cases: commands lower, functions upper.
inline constexpr RunSettings kLowerUpper{CaseChoice::lower, CaseChoice::upper};

/// The switches "U L": commands upper, functions lower.
inline constexpr RunSettings kUpperLower{CaseChoice::upper, CaseChoice::lower};

/// Rewrites `raw` in memory, and checks on the way that the reference
/// rewriter gives the very same bytes and counts.
inline RewriteResult rewrite(std::string_view raw, RunSettings settings = kLowerUpper,
                             std::size_t block_size = 65536) {
  RewriteResult got = rewrite_bytes(raw, settings, block_size);
  RewriteResult ref = reference_rewrite_bytes(raw, settings, block_size);
  EXPECT_EQ(got.output, ref.output) << "production and reference rewriters disagree";
  EXPECT_EQ(got.console, ref.console) << "production and reference rewriters disagree";
  EXPECT_EQ(got.counters.lines, ref.counters.lines);
  EXPECT_EQ(got.counters.comment_lines, ref.counters.comment_lines);
  EXPECT_EQ(got.counters.words_analysed, ref.counters.words_analysed);
  EXPECT_EQ(got.counters.commands_converted, ref.counters.commands_converted);
  return got;
}

/// Under an emulator (qemu, Wine) or the thread sanitizer a run costs ten to
/// fifty times what it costs natively, so the tests that pair every value of
/// one setting with every value of another try each value once there.
#if defined(VOKE_EMULATED) || defined(VOKE_TSAN_BUILD)
inline constexpr bool kEveryPairing = false;
#else
inline constexpr bool kEveryPairing = true;
#endif

/// Calls `f(a, b)` for every pairing of `as` and `bs`, or, where
/// `kEveryPairing` is false, for the i-th of each, cycling through the
/// shorter list, until every value of both has been used.
template <class A, class B, class F>
void on_pairings(const std::vector<A>& as, const std::vector<B>& bs, const F& f) {
  if (kEveryPairing) {
    for (const A& a : as) {
      for (const B& b : bs) f(a, b);
    }
    return;
  }
  const std::size_t n = std::max(as.size(), bs.size());
  for (std::size_t i = 0; i < n; ++i) f(as[i % as.size()], bs[i % bs.size()]);
}

/// The console text of the progress heading, before any count.
inline constexpr std::string_view kHeading = "\r\n\r\nChecking line: ";

}  // namespace voke::test

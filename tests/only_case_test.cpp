// The --only-case merge: the rewritten text's letters put back into the
// stored bytes, also when the scan holds a long word and the raw bytes read
// meanwhile wait in a spill.
#include "front/only_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "rewrite/rewrite.h"

namespace voke {
namespace {

// A spill in memory that counts what it was given, and fails on demand.
struct MemorySpill {
  std::string bytes;
  std::size_t most = 0;
  bool fail_append = false;
  bool fail_read = false;
  WordSpill spill{
      [](void* c, const unsigned char* data, std::size_t size) {
        auto& m = *static_cast<MemorySpill*>(c);
        if (m.fail_append) return false;
        m.bytes.append(reinterpret_cast<const char*>(data), size);
        m.most = std::max(m.most, m.bytes.size());
        return true;
      },
      [](void* c, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
        auto& m = *static_cast<MemorySpill*>(c);
        if (m.fail_read || offset >= m.bytes.size()) return std::size_t{0};
        const std::size_t n = std::min<std::size_t>(size, m.bytes.size() - offset);
        std::copy_n(m.bytes.data() + offset, n, buffer);
        return n;
      },
      [](void* c) { static_cast<MemorySpill*>(c)->bytes.clear(); },
      this};
};

// Feeds the raw text in read blocks and the rewritten text only at the end
// of the word, as the scan gives it; returns what the merge gave, and
// whether its flushes all succeeded.
struct Merged {
  std::string text;
  bool ok = true;
  std::size_t most_held = 0;  // unmatched raw bytes in memory, at most
};

Merged merge_held(const std::string& raw, const std::string& rewritten, MemorySpill& spill,
                  std::size_t hold_until) {
  Merged result;
  unsigned char buffer[4096];
  ByteSink out{buffer, 0, sizeof buffer, flush_to_string, &result.text};
  OnlyCase merge;
  merge.next = &out;
  merge.spill = &spill.spill;
  constexpr std::size_t kRead = 65536;
  std::size_t given = 0;  // of the rewritten text
  for (std::size_t at = 0; at < raw.size(); at += kRead) {
    const std::size_t n = std::min(kRead, raw.size() - at);
    only_case_raw(merge, reinterpret_cast<const unsigned char*>(raw.data()) + at, n);
    result.most_held = std::max(result.most_held, merge.raw.size() - merge.used);
    // The scan gives nothing while it holds the word, then keeps up.
    if (at + n >= hold_until && given < rewritten.size() && !merge.ended) {
      const std::size_t upto = std::min(rewritten.size(), at + n);
      result.ok = only_case_flush(&merge, reinterpret_cast<const unsigned char*>(rewritten.data()) + given,
                                  upto - given) &&
                  result.ok;
      given = upto;
    }
  }
  if (given < rewritten.size()) {
    result.ok = only_case_flush(&merge, reinterpret_cast<const unsigned char*>(rewritten.data()) + given,
                                rewritten.size() - given) &&
                result.ok;
  }
  sink_drain(out);
  return result;
}

TEST(OnlyCase, RawBytesOfALongWordWaitInTheSpillAndComeBackInOrder) {
  const std::string word(3'000'000, 'x');
  struct Case {
    const char* what;
    std::string raw;
  };
  const Case cases[] = {
      {"a word to the end", "STORE 1 TO a\n\t" + word},
      {"a function name, then lines and a Ctrl-Z with text after it",
       "use a\n" + word + "(b)\tTO c\r\nStore\n\x1A after\r\nSTORE"},
      {"two long words", "Use x\n" + word + "\n" + word + "(\r\r\x1A"},
      {"a Ctrl-Z inside the held text", word + "\x1A" + "abc" + word},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rewritten = rewrite_bytes(c.raw, RunSettings{}).output;
    MemorySpill spill;
    const Merged merged = merge_held(c.raw, rewritten, spill, c.raw.size());
    EXPECT_TRUE(merged.ok);
    // Not EXPECT_EQ: a difference would print megabytes.
    EXPECT_TRUE(merged.text == only_case_text(c.raw, rewritten));
    EXPECT_GT(spill.most, 0u);
    EXPECT_LE(merged.most_held, kOnlyCaseHeld + 65536);
  }
}

TEST(OnlyCase, ASpillThatFailsStopsTheMerge) {
  const std::string raw = "use a\n" + std::string(3'000'000, 'x') + "\r\n";
  const std::string rewritten = rewrite_bytes(raw, RunSettings{}).output;
  for (const bool on_read : {false, true}) {
    SCOPED_TRACE(on_read ? "read back" : "kept");
    MemorySpill spill;
    (on_read ? spill.fail_read : spill.fail_append) = true;
    EXPECT_FALSE(merge_held(raw, rewritten, spill, raw.size()).ok);
  }
}

}  // namespace
}  // namespace voke

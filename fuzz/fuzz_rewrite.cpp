// The in-memory rewrite over arbitrary bytes, checked against what must hold
// for every input without a second scanner to compare with:
// - the output, read back in text mode, is the input read in text mode with
//   each tab a space and nothing else changed but the case of A-Z and a-z;
// - every LF of the output stands after a CR, and one Ctrl-Z ends it;
// - the line count is the number of LFs read, and the console shows exactly
//   the running count;
// - the result does not depend on how the input is split into blocks;
// - the output is a valid input that a second run leaves as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/rewrite.h"

using namespace voke::fuzz;  // the checks every target shares

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voke::fuzz::OwnCopy input(data, size);
  const voke::fuzz::Steering s = voke::fuzz::steer(input.view());
  // Bits 2 and 3 of the first byte pick the scanner's version, so every
  // version this processor runs is held to the invariants.
  const voke::ScanImplementations scanners = voke::scan_implementations();
  const unsigned pick = size != 0 ? (data[0] >> 2) & 3 : 0;
  const voke::ScanImplementation* scanner = scanners.list[pick % scanners.size];
  const voke::RewriteResult r = voke::rewrite_bytes(s.text, s.settings, s.block_size, scanner);
  const std::string& out = r.output;

  check(!out.empty() && out.back() == kCtrlZ, "output ends in Ctrl-Z");
  const std::size_t first_z = out.find(kCtrlZ);
  check(first_z == out.size() - 1, "only one Ctrl-Z", first_z);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') check(i > 0 && out[i - 1] == '\r', "LF after CR", i);
  }

  const std::string in_text = read_as_text(s.text);
  const std::string out_text = read_as_text(out);
  check(out_text.size() == in_text.size(), "same length read back");
  std::uint64_t lfs = 0;
  for (std::size_t i = 0; i < in_text.size(); ++i) {
    const char want = in_text[i] == '\t' ? ' ' : in_text[i];
    const char got = out_text[i];
    if (want == '\n') ++lfs;
    check(same_but_case(want, got), "only case changes", i);
  }
  // A text-mode reader that works would have made the output exactly this long.
  check(out.size() == in_text.size() + lfs + 1, "LF written as CR LF");

  check(r.counters.lines == lfs, "lines are the LFs read");
  check(r.counters.comment_lines <= r.counters.lines, "comment lines within lines");
  check(r.counters.commands_converted <= r.counters.words_analysed, "commands within words");
  check(r.console == progress(lfs), "console shows the running count");

  // Every CR LF is split by a block of one byte.
  check(same(r, voke::rewrite_bytes(s.text, s.settings, 1)), "block size 1 changes nothing");
  check(same(r, voke::rewrite_bytes(s.text, s.settings)), "default block changes nothing");

  const voke::RewriteResult again = voke::rewrite_bytes(out, s.settings, s.block_size);
  check(same(r, again), "a second run changes nothing");
  return 0;
}

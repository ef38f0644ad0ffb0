// The safe reading over arbitrary bytes, checked against what must hold for
// every input:
// - the output, read back in text mode, is the input read in text mode with
//   nothing changed but the case of A-Z and a-z and some tabs made spaces;
// - every LF of the output stands after a CR, and one Ctrl-Z ends it;
// - with only_case, the output is the input byte for byte but for the case
//   of letters: line ends, tabs, the Ctrl-Z and what follows it stay;
// - a line whose first non-blank byte is '#' stays as it is, tabs included,
//   unless a "/*" before it may have made it a comment;
// - the line count is the number of LFs read, and the console shows exactly
//   the running count;
// - the result does not depend on how the input is split into blocks, nor
//   on whether runs of bytes are taken whole or one at a time;
// - the output is an input that a second run leaves as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/safe_scanner.h"
#include "voke/rewrite.h"

namespace {

using namespace voke::fuzz;  // the checks every target shares

// Headers that exist by name: "a.ch" defines the names "Aa" and "DO".
bool fake_include(void*, std::string_view header, voke::DefineNames& names) {
  if (header != "a.ch") return false;
  voke::add_define_name(names, "Aa");
  voke::add_define_name(names, "DO");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voke::fuzz::OwnCopy input(data, size);
  const voke::fuzz::Steering s = voke::fuzz::steer(input.view());
  voke::SafeOptions options;
  options.include = fake_include;
  const voke::RewriteResult r = voke::safe_rewrite_bytes(s.text, s.settings, options, s.block_size);
  const std::string& out = r.output;

  check(!out.empty() && out.back() == kCtrlZ, "output ends in Ctrl-Z");
  check(out.find(kCtrlZ) == out.size() - 1, "only one Ctrl-Z");
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') check(i > 0 && out[i - 1] == '\r', "LF after CR", i);
  }
  const std::string in_text = read_as_text(s.text);
  const std::string out_text = read_as_text(out);
  check(out_text.size() == in_text.size(), "same length read back");
  std::uint64_t lfs = 0;
  bool line_start = true;
  bool hash_line = false;
  bool block_seen = false;
  for (std::size_t i = 0; i < in_text.size(); ++i) {
    block_seen = block_seen || (i > 0 && in_text[i - 1] == '/' && in_text[i] == '*');
    const char want = in_text[i];
    const char got = out_text[i];
    if (want == '\n') {
      ++lfs;
      line_start = true;
      hash_line = false;
      continue;
    }
    if (line_start && want == '#' && !block_seen) hash_line = true;
    if (want != ' ' && want != '\t') line_start = false;
    if (hash_line) {
      check(got == want, "a preprocessor line stays", i);
    } else {
      check(same_but_case(want, got) || (want == '\t' && got == ' '), "only case changes", i);
    }
  }
  check(out.size() == in_text.size() + lfs + 1, "LF written as CR LF");
  check(r.counters.lines == lfs, "lines are the LFs read");
  check(r.counters.comment_lines <= r.counters.lines, "comment lines within lines");
  check(r.counters.commands_converted <= r.counters.words_analysed, "commands within words");
  check(r.console == progress(lfs), "console shows the running count");

  check(same(r, voke::safe_rewrite_bytes(s.text, s.settings, options, 1)), "block size 1");
  voke::SafeOptions bytewise = options;
  bytewise.runs = false;
  check(same(r, voke::safe_rewrite_bytes(s.text, s.settings, bytewise, s.block_size)),
        "runs taken whole change nothing");
  check(same(r, voke::safe_rewrite_bytes(s.text, s.settings, options)), "default block");
  // The line path reads as the per-byte reading that it stands in for.
  voke::SafeOptions reference = options;
  reference.lines = false;
  check(same(r, voke::safe_rewrite_bytes(s.text, s.settings, reference, s.block_size)),
        "the line path reads as the per-byte reading");
  reference.runs = false;
  check(same(r, voke::safe_rewrite_bytes(s.text, s.settings, reference, 1)),
        "the line path reads as the per-byte reading, byte by byte");
  for (const voke::ScanImplementation* scanner : voke::scan_implementations()) {
    check(same(r, voke::safe_rewrite_bytes(s.text, s.settings, options, s.block_size, scanner)),
          "every version's masks read alike");
  }
  check(same(r, voke::safe_rewrite_bytes(out, s.settings, options, s.block_size)),
        "a second run changes nothing");

  voke::SafeOptions only = options;
  only.only_case = true;
  const voke::RewriteResult kept_result =
      voke::safe_rewrite_bytes(s.text, s.settings, only, s.block_size);
  voke::SafeOptions only_reference = only;
  only_reference.lines = false;
  check(same(kept_result, voke::safe_rewrite_bytes(s.text, s.settings, only_reference, 1)),
        "only case: the line path reads as the per-byte reading");
  const std::string& kept = kept_result.output;
  check(kept.size() == s.text.size(), "only case: same length");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    check(same_but_case(s.text[i], kept[i]), "only case: nothing but case", i);
  }
  // The letters that change are those of the full reading.
  check(read_as_text(kept).size() == in_text.size(), "only case: same text length");
  const std::string kept_text = read_as_text(kept);
  for (std::size_t i = 0; i < in_text.size(); ++i) {
    if (is_letter(in_text[i])) check(kept_text[i] == out_text[i], "only case: same letters", i);
  }
  return 0;
}

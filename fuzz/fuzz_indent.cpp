// Re-indentation over arbitrary bytes, checked for what must hold for every
// input:
// - against the run without --indent, a line changes only in the whitespace
//   it starts with, and in its letters only to those of the file as stored
//   (the lines of TEXT blocks);
// - how the rewritten text and the stored text are split into pieces, and
//   how far the stored text runs ahead, never changes a byte;
// - the loop that lays out whole lines gives the bytes and messages of the
//   phases alone, byte by byte, also where it reads the lines from what the
//   scan noted of them as it wrote them (into a sink's buffer as a run
//   streams a file, and into one buffer as a small file is rewritten);
// - indenting the indented file gives the same bytes;
// - the same holds over text kept as stored (LF or lone CR line ends, tabs,
//   text after a Ctrl-Z), as a rewrite that changes only letter case gives
//   it, and nothing after the first Ctrl-Z changes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "indent_check.h"
#include "rewrite/indent.h"
#include "voke/rewrite.h"

namespace {

using voke::fuzz::check;

// Re-indents `plain` in pieces of `piece` bytes, the stored text given
// `ahead` bytes before the rewritten text that matches it.
std::string indent_in_pieces(std::string_view plain, std::string_view stored,
                             voke::IndentStyle style, std::size_t piece, std::size_t ahead,
                             std::string& messages, bool by_lines = true) {
  std::string out;
  unsigned char buffer[61];
  unsigned char note_buffer[37];
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &out};
  voke::ByteSink notes{note_buffer, 0, sizeof note_buffer, voke::flush_to_string, &messages};
  voke::Indenter ind;
  voke::indent_begin(ind, style, sink, &notes, "f.prg");
  ind.by_lines = by_lines;
  const auto* s = reinterpret_cast<const unsigned char*>(stored.data());
  const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
  std::size_t fed = 0;
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    const std::size_t n = plain.size() - at < piece ? plain.size() - at : piece;
    // The stored text reaches the filter before its rewritten text does.
    std::size_t want = at + n + ahead;
    if (want > stored.size()) want = stored.size();
    if (want > fed) {
      voke::indent_stored(ind, s + fed, want - fed);
      fed = want;
    }
    voke::indent_text(ind, p + at, n);
  }
  if (fed < stored.size()) voke::indent_stored(ind, s + fed, stored.size() - fed);
  voke::indent_end(ind);
  voke::sink_drain(sink);
  voke::sink_drain(notes);
  return out;
}

// The file in blocks of `block` bytes, each shown to the indenter as stored
// before the scan rewrites it, as a run does.
struct Feed {
  std::string_view raw;
  std::size_t at = 0;
  std::size_t block = 1;
  voke::Indenter* indenter = nullptr;
};

voke::RawBlock next_block(void* context) {
  auto& f = *static_cast<Feed*>(context);
  const std::size_t n = f.block < f.raw.size() - f.at ? f.block : f.raw.size() - f.at;
  voke::RawBlock b;
  b.data = reinterpret_cast<const unsigned char*>(f.raw.data()) + f.at;
  b.size = static_cast<long>(n);
  b.ctrl_z = static_cast<const unsigned char*>(std::memchr(b.data, 0x1A, n));
  if (n != 0 && f.indenter != nullptr) voke::indent_stored(*f.indenter, b.data, n);
  f.at += n;
  return b;
}

// The scan writing straight into a sink that re-indents, through a buffer
// of `capacity` bytes, the lines it notes read from its notes.
std::string indent_as_scanned(std::string_view raw, const voke::RunSettings& settings,
                              voke::IndentStyle style, std::size_t block, std::size_t capacity,
                              std::string& messages) {
  std::string out;
  unsigned char buffer[301];
  unsigned char note_buffer[37];
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &out};
  voke::ByteSink notes{note_buffer, 0, sizeof note_buffer, voke::flush_to_string, &messages};
  voke::IndentedSink indented;
  voke::indented_sink_begin(indented, style, sink, &notes, "f.prg", capacity);
  voke::RewriteSetup setup;
  setup.settings = settings;
  setup.output = &indented.input;
  Feed feed{raw, 0, block, &indented.indenter};
  voke::RunCounters counters;
  voke::rewrite_blocks(setup, next_block, &feed, counters);
  if (feed.at < raw.size()) {
    voke::indent_stored(indented.indenter,
                        reinterpret_cast<const unsigned char*>(raw.data()) + feed.at,
                        raw.size() - feed.at);
  }
  voke::indented_sink_end(indented);
  voke::sink_drain(sink);
  voke::sink_drain(notes);
  return out;
}

// The scan writing into one buffer that holds the whole text, noting its
// lines, and the text then re-indented whole from the notes.
std::string indent_whole_as_scanned(std::string_view raw, const voke::RunSettings& settings,
                                    voke::IndentStyle style, std::string& messages) {
  std::string rewritten(2 * raw.size() + 1, '\0');
  std::string drained;
  voke::ByteSink into{reinterpret_cast<unsigned char*>(rewritten.data()), 0, rewritten.size(),
                      voke::flush_to_string, &drained};
  voke::LineFacts facts;
  facts.base = into.data;
  facts.words.assign(voke::line_facts_words(rewritten.size()), voke::LineFacts::Word{});
  into.facts = &facts;
  voke::RewriteSetup setup;
  setup.settings = settings;
  setup.output = &into;
  Feed feed{raw, 0, raw.size() + 1, nullptr};
  voke::RunCounters counters;
  voke::rewrite_blocks(setup, next_block, &feed, counters);
  check(drained.empty(), "the whole text fits the buffer");
  rewritten.resize(into.size);
  return voke::indent_bytes(rewritten, raw, style, &messages, "f.prg", &facts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voke::fuzz::OwnCopy input(data, size);
  const voke::fuzz::Steering s = voke::fuzz::steer(input.view());
  // Bits 2 to 5 of the first byte pick the style; the block size of the
  // steering splits the texts.
  const unsigned pick = size != 0 ? (data[0] >> 2) & 15 : 0;
  const voke::IndentStyle style =
      pick >= 8 ? voke::IndentStyle{1, true} : voke::IndentStyle{1 + pick, false};
  const std::string_view raw = s.text;
  const std::string plain = voke::rewrite_bytes(raw, s.settings).output;

  std::string messages;
  const std::string once = voke::indent_bytes(plain, raw, style, &messages, "f.prg");
  const std::string problem = voke::fuzz::indent_property_problem(raw, plain, once);
  if (!problem.empty()) voke::fuzz::fail(problem.c_str());

  std::string split_messages;
  const std::string split =
      indent_in_pieces(plain, raw, style, s.block_size, s.block_size % 7, split_messages);
  check(split == once, "the split into pieces changes nothing");
  check(split_messages == messages, "the split into pieces changes no message");

  // The phases alone, the text whole, are the yardstick of the line loop.
  std::string phase_messages;
  const std::string phases =
      indent_in_pieces(plain, raw, style, plain.size() + 1, 0, phase_messages, false);
  check(phases == once, "the line loop gives the bytes of the phases");
  check(phase_messages == messages, "the line loop gives the messages of the phases");
  std::string scanned_messages;
  check(indent_as_scanned(raw, s.settings, style, s.block_size, 1537 + s.block_size % 3000,
                          scanned_messages) == phases,
        "the lines read from the scan's notes give the bytes of the phases");
  check(scanned_messages == phase_messages,
        "the lines read from the scan's notes give the messages of the phases");
  std::string whole_messages;
  check(indent_whole_as_scanned(raw, s.settings, style, whole_messages) == phases,
        "the lines of a whole text read from the scan's notes give the bytes of the phases");
  check(whole_messages == phase_messages,
        "the lines of a whole text read from the scan's notes give the messages of the phases");
  std::string kept_messages;
  std::string kept_phase_messages;
  check(indent_in_pieces(raw, raw, style, s.block_size, 1, kept_messages) ==
            indent_in_pieces(raw, raw, style, raw.size() + 1, 0, kept_phase_messages, false),
        "the line loop gives the bytes of the phases over kept text");
  check(kept_messages == kept_phase_messages,
        "the line loop gives the messages of the phases over kept text");

  const std::string replain = voke::rewrite_bytes(once, s.settings).output;
  const std::string again = voke::indent_bytes(replain, once, style);
  std::string again_messages;
  check(indent_in_pieces(replain, once, style, replain.size() + 1, 0, again_messages, false) ==
            again,
        "the line loop gives the bytes of the phases over indented text");
  check(again == once, "indenting twice changes nothing");

  // A rewrite that keeps the text as stored (line ends, tabs, the Ctrl-Z
  // and what follows it), as one that changes only letter case does: the
  // same properties, and nothing after the first Ctrl-Z changes.
  const std::string kept = voke::indent_bytes(raw, raw, style);
  const std::string kept_problem = voke::fuzz::indent_property_problem(raw, raw, kept);
  if (!kept_problem.empty()) voke::fuzz::fail(kept_problem.c_str());
  check(voke::indent_bytes(kept, kept, style) == kept, "indenting kept text twice changes nothing");
  const std::size_t z = raw.find('\x1A');
  if (z != std::string_view::npos) {
    const std::size_t tail = raw.size() - z;
    check(kept.size() >= tail && kept.compare(kept.size() - tail, tail, raw.substr(z)) == 0,
          "nothing after the Ctrl-Z changes");
  }
  return 0;
}

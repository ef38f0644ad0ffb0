// The lines the fast scan notes for the re-indentation, read from its bits,
// held to the phases alone: the same bytes and the same messages, for every
// version of the scanner, every kind of generated text, both line ends,
// every style, both case choices, blocks of the file and buffers of the
// indentation of every size down to one byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "indent_corpus.h"
#include "program_text.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/indent.h"
#include "voke/rewrite.h"

namespace voke::test {
namespace {

// The file in blocks of `block` bytes, each shown to the indenter as stored
// before the scan rewrites it, as a run does.
struct Feed {
  std::string_view raw;
  std::size_t at = 0;
  std::size_t block = 0;
  Indenter* indenter = nullptr;
};

RawBlock next_block(void* context) {
  auto& f = *static_cast<Feed*>(context);
  const std::size_t n = std::min(f.block, f.raw.size() - f.at);
  RawBlock b;
  b.data = reinterpret_cast<const unsigned char*>(f.raw.data()) + f.at;
  b.size = static_cast<long>(n);
  b.ctrl_z = static_cast<const unsigned char*>(std::memchr(b.data, 0x1A, n));
  if (n != 0) indent_stored(*f.indenter, b.data, n);
  f.at += n;
  return b;
}

struct Indented {
  std::string text;
  std::string messages;
};

// The file rewritten by `scanner` straight into an IndentedSink whose
// buffer holds `capacity` bytes, as a file too large to rewrite in memory
// is; with the scan's notes, or without them and with the phases alone.
Indented through_sink(std::string_view raw, const RunSettings& settings, IndentStyle style,
                      const ScanImplementation* scanner, std::size_t block, std::size_t capacity,
                      bool noted) {
  Indented r;
  unsigned char out_buffer[700];
  unsigned char notes_buffer[97];
  ByteSink out{out_buffer, 0, sizeof out_buffer, flush_to_string, &r.text};
  ByteSink notes{notes_buffer, 0, sizeof notes_buffer, flush_to_string, &r.messages};
  IndentedSink s;
  indented_sink_begin(s, style, out, &notes, "t.prg", capacity, nullptr, noted);
  s.indenter.by_lines = noted;
  RewriteSetup setup;
  setup.settings = settings;
  setup.output = &s.input;
  setup.scanner = scanner;
  Feed feed{raw, 0, block, &s.indenter};
  RunCounters counters;
  EXPECT_EQ(rewrite_blocks(setup, next_block, &feed, counters), ScanResult::ok);
  if (feed.at < raw.size()) {
    // After a Ctrl-Z the rest of the file is still shown as stored.
    indent_stored(s.indenter, reinterpret_cast<const unsigned char*>(raw.data()) + feed.at,
                  raw.size() - feed.at);
  }
  indented_sink_end(s);
  sink_drain(out);
  sink_drain(notes);
  return r;
}

// The file rewritten by `scanner` into one buffer that holds it all, with
// the scan's notes, and then re-indented whole, as a small file is.
Indented in_memory(std::string_view raw, const RunSettings& settings, IndentStyle style,
                   const ScanImplementation* scanner) {
  std::string rewritten(2 * raw.size() + 1, '\0');
  std::string drained;
  ByteSink into{reinterpret_cast<unsigned char*>(rewritten.data()), 0, rewritten.size(),
                flush_to_string, &drained};
  LineFacts facts;
  facts.base = into.data;
  facts.words.assign(line_facts_words(rewritten.size()), LineFacts::Word{});
  into.facts = &facts;
  RewriteSetup setup;
  setup.settings = settings;
  setup.output = &into;
  setup.scanner = scanner;
  Feed feed{raw, 0, raw.size() + 1, nullptr};
  Indenter nobody;
  feed.indenter = &nobody;
  RunCounters counters;
  EXPECT_EQ(rewrite_blocks(setup, next_block, &feed, counters), ScanResult::ok);
  EXPECT_TRUE(drained.empty());
  rewritten.resize(into.size);
  Indented r;
  r.text = indent_bytes(rewritten, raw, style, &r.messages, "t.prg", &facts);
  return r;
}

std::string lf_only(std::string text) {
  std::string r;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    r += text[i];
  }
  return r;
}

std::vector<std::string> texts() {
  std::vector<std::string> all;
  using bench::TextKind;
  for (const TextKind kind : {TextKind::program, TextKind::comments, TextKind::long_words,
                              TextKind::soup, TextKind::blocks}) {
    all.push_back(bench::generate_text(kind, 7, 24000));
  }
  all.push_back(generated_program(3, 400));
  all.push_back(awkward_lines(5, 400));  // a Ctrl-Z in the middle
  all.push_back(awkward_lines(6, 400));
  const std::size_t n = all.size();
  for (std::size_t i = 0; i < n; ++i) all.push_back(lf_only(all[i]));
  return all;
}

// Under an emulator one style and one choice of cases: the runs cost a
// dozen times more there.
#if defined(VOKE_EMULATED)
constexpr std::size_t kChoices = 1;
#else
constexpr std::size_t kChoices = 2;
#endif

TEST(IndentNoted, GivesTheBytesAndMessagesOfThePhases) {
  const ScanImplementations scanners = scan_implementations();
  const std::vector<std::string> all = texts();
  const IndentStyle styles[] = {IndentStyle{3, false}, IndentStyle{1, true}};
  const RunSettings choices[] = {RunSettings{}, RunSettings{CaseChoice::upper, CaseChoice::lower}};
  for (std::size_t t = 0; t < all.size(); ++t) {
    SCOPED_TRACE(t);
    const std::string& raw = all[t];
    for (std::size_t i = 0; i < kChoices; ++i) {
      const IndentStyle style = styles[i];
      for (std::size_t j = 0; j < kChoices; ++j) {
        const RunSettings settings = choices[j];
        const Indented want = through_sink(raw, settings, style, nullptr, 65536, 65536, false);
        for (std::size_t v = 0; v < scanners.size; ++v) {
          const ScanImplementation* scanner = scanners.list[v];
          SCOPED_TRACE(scan_implementation_name(*scanner));
          const Indented whole = in_memory(raw, settings, style, scanner);
          EXPECT_EQ(whole.text, want.text);
          EXPECT_EQ(whole.messages, want.messages);
          // Buffers just past the size below which the scan stages its
          // output (and notes nothing), and larger; blocks that cut words
          // and lines anywhere.
          for (const auto& [block, capacity] : std::vector<std::pair<std::size_t, std::size_t>>{
                   {65536, 1537}, {4096, 4096}, {777, 2000}, {65536, 65536}, {100, 9000}}) {
            SCOPED_TRACE(testing::Message() << block << " " << capacity);
            const Indented got = through_sink(raw, settings, style, scanner, block, capacity, true);
            EXPECT_EQ(got.text, want.text);
            EXPECT_EQ(got.messages, want.messages);
          }
        }
      }
    }
  }
}

TEST(IndentNoted, EveryStyleAndBlocksDownToOneByte) {
  std::string raw = awkward_lines(11, 120) + generated_program(4, 60);
  raw += lf_only(raw);
  for (unsigned width = 1; width <= 8; ++width) {
    SCOPED_TRACE(width);
    const IndentStyle style{width, false};
    const Indented want = through_sink(raw, {}, style, nullptr, 65536, 65536, false);
    EXPECT_EQ(in_memory(raw, {}, style, nullptr).text, want.text);
    const Indented got = through_sink(raw, {}, style, nullptr, 65536, 1600, true);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.messages, want.messages);
  }
  const Indented want = through_sink(raw, {}, {2, false}, nullptr, 65536, 65536, false);
  for (const std::size_t block : {1u, 2u, 3u, 63u, 64u, 65u}) {
    SCOPED_TRACE(block);
    const Indented got = through_sink(raw, {}, {2, false}, nullptr, block, 1600, true);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.messages, want.messages);
  }
}

// Lines at every length around the 64 bytes the notes of a line reach,
// each shape of what may end them, after lines that continue.
TEST(IndentNoted, LineShapesAtTheEdgeOfTheNotes) {
  static const char* const kShapes[] = {
      "x = 1 ;",   "x = 1 ;  ",  "x ;&& c",  "x ; && c", "x ;& &",  "x ; * c ;", "'a;' ;",
      "\"a\" ;\t", "IF x ;",     "ENDIF",    "NOTE a ;", "TEXT",    "ENDTEXT",   "' open",
      "close' ;",  "a&b ;",      "a & b&&;", "DO CASE",  "CASE x",  "\t",        "",
      "x \r y ;",  "x;\r",       "ELSE ;",   "x ;&",     "x;&&",    "&& c ;",    "x ; &&;"};
  std::string raw;
  for (const char* shape : kShapes) {
    for (std::size_t length = 56; length <= 70; ++length) {
      for (const char* end : {"\r\n", "\n"}) {
        std::string line(length > std::strlen(shape) ? length - std::strlen(shape) : 0, ' ');
        line += shape;
        raw += line + end;
        raw += std::string(shape) + end;
      }
    }
  }
  const Indented want = through_sink(raw, {}, {3, false}, nullptr, 65536, 65536, false);
  EXPECT_EQ(in_memory(raw, {}, {3, false}, nullptr).text, want.text);
  for (const std::size_t capacity : {1537u, 1600u, 4096u}) {
    const Indented got = through_sink(raw, {}, {3, false}, nullptr, 65536, capacity, true);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.messages, want.messages);
  }
}

}  // namespace
}  // namespace voke::test

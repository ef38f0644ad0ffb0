// The fast scanner against the reference scanner, byte for byte: rewritten
// text, console text and counts, over seeded generated inputs cut into
// blocks in every way that matters. Every version of the fast scanner that
// this processor can run is compared, the portable one always among them.
#include "rewrite/fast_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/reference.h"
#include "rewrite/rewrite.h"

namespace voke {
namespace {

constexpr RunSettings kAllSettings[] = {
    {CaseChoice::lower, CaseChoice::upper},
    {CaseChoice::upper, CaseChoice::lower},
    {CaseChoice::upper, CaseChoice::upper},
    {CaseChoice::lower, CaseChoice::lower},
};

// Every version of the fast scanner that this processor runs.
std::vector<const ScanImplementation*> available_scanners() {
  const ScanImplementations found = scan_implementations();
  return {found.begin(), found.end()};
}

// Names the version of the scanner in every failure while it lives.
struct ScannerTrace {
  testing::ScopedTrace trace;
  explicit ScannerTrace(const ScanImplementation* scanner)
      : trace(__FILE__, __LINE__, scan_implementation_name(*scanner)) {}
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes.substr(0, 400)) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
    s += ' ';
  }
  if (bytes.size() > 400) s += "...";
  return s;
}

// ------------------------------------------------------------- generators

// Pieces of program text, chosen to meet every rule: keys and their
// prefixes, words that just miss, function calls, both comment kinds,
// quotes of both kinds, tabs, and every kind of line end.
// clang-format off
constexpr std::string_view kPieces[] = {
    "STORE", "store", "Use", "DO", "d", "i", "K", "x", "DOG", "DISPLAY", "dis", "counter",
    "SETTING", "DATE()", "date()", "UPPER(name)", "a+upper(b)", "SUBSTR(UPPER(x),1,2)", "x()",
    "(x)", "f((x))", ".AND.", ".and.", ".T.", ".F.", "(.NOT.x)", "(.not.eof())", "(", ".", "123",
    "?", "ZOOM", "zap()", "x=y+1", "5,10", "Str(n)", "&a", "&&", "&", "*", "* note", "\"", "'",
    "\"text\"", "'text'", " ", "  ", "\t", "\t\t", "\r\n", "\n", "\r", "\r\r\n", "\x1a", "\xff",
    std::string_view("\0", 1), "IF", "ENDIF", "ELSE", "RETURN", "replace all Qty with Qty*2",
    "? &a, &b + Trim(c)", "x=1&&set flag", "STORE'abc'TO x", "DO WHILE .NOT. EOF()",
    "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789aBcDeF",  // a long word
};
// clang-format on

// Bytes that the scanner or text-mode reading treat specially, and a few
// that they must not.
constexpr std::string_view kSpecials = std::string_view("\r\n\t *&\"'(.\x1a\0\xff", 13);

std::string generated_text(std::mt19937_64& rng, std::size_t approx_size) {
  std::string s;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  while (s.size() < approx_size) {
    switch (pick(10)) {
      case 0:
      case 1: {  // byte soup rich in the special bytes
        const std::size_t n = 1 + pick(24);
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t r = pick(4);
          if (r == 0) {
            s += kSpecials[pick(kSpecials.size())];
          } else if (r == 1) {
            s += static_cast<char>(pick(256));
          } else {
            s += static_cast<char>((pick(2) ? 'a' : 'A') + pick(26));
          }
        }
        break;
      }
      case 2: {  // a long word, sometimes longer than a stride or a block
        const std::size_t n = 1 + pick(pick(8) == 0 ? 3000 : 40);
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t r = pick(16);
          s += r == 0 ? '(' : static_cast<char>((r & 1 ? 'a' : 'A') + pick(26));
        }
        break;
      }
      case 3: {  // short lines, several line ends to a chunk of 16 or 32 bytes
        constexpr std::string_view kShort[] = {"\r\n", "x\r\n", "* \r\n", "'\r\n", "&\r\n", "\n"};
        for (std::size_t n = 1 + pick(8); n != 0; --n) s += kShort[pick(std::size(kShort))];
        break;
      }
      default:
        s += kPieces[pick(std::size(kPieces))];
        if (pick(2)) s += ' ';
        break;
    }
  }
  return s;
}

// ------------------------------------------------------------- comparing

struct Collected {
  std::string output;
  std::string console;
  RunCounters counters;
  std::size_t console_flushes = 0;
};

struct Target {
  std::string* bytes;
  std::size_t* flushes;
};

bool collect(void* context, const unsigned char* data, std::size_t size) {
  auto& t = *static_cast<Target*>(context);
  t.bytes->append(reinterpret_cast<const char*>(data), size);
  if (t.flushes != nullptr) ++*t.flushes;
  return true;
}

// Scans already decoded text at the scanner's level, so that bytes text-mode
// reading never passes on (Ctrl-Z, CR before LF) reach the scanner too.
// `cuts` gives the block sizes in turn, the last one repeating.
// `scanner` is the fast scanner's version, or null for the reference.
Collected scan_in_blocks(std::string_view text, RunSettings settings,
                         const std::vector<std::size_t>& cuts, const ScanImplementation* scanner,
                         std::size_t output_capacity, std::size_t console_capacity,
                         bool immediate) {
  const bool reference = scanner == nullptr;
  Collected c;
  std::vector<unsigned char> out_buffer(output_capacity);
  std::vector<unsigned char> console_buffer(console_capacity);
  Target out_target{&c.output, nullptr};
  Target console_target{&c.console, &c.console_flushes};
  ByteSink output{out_buffer.data(), 0, out_buffer.size(), collect, &out_target};
  ByteSink console{console_buffer.data(), 0, console_buffer.size(), collect, &console_target};
  console.immediate = immediate;
  LineCounter counter(console);
  Rewrite rw;
  rw.settings = settings;
  rw.output = &output;
  rw.counter = &counter;
  if (scanner != nullptr) rw.scanner = scanner;
  scan_begin(rw);
  auto data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  for (std::size_t k = 0; at < text.size(); ++k) {
    std::size_t n = cuts[k < cuts.size() ? k : cuts.size() - 1];
    if (n > text.size() - at) n = text.size() - at;
    // Each block in its own allocation, so reads past it show up under the
    // address sanitizer.
    std::vector<unsigned char> block(data + at, data + at + n);
    if (reference) {
      reference_scan_block(rw, block.data(), n);
    } else {
      scan_block(rw, block.data(), n);
    }
    at += n;
  }
  if (reference) {
    reference_scan_end(rw);
  } else {
    scan_end(rw);
  }
  sink_drain(output);
  sink_drain(console);
  c.counters = rw.counters;
  return c;
}

// For a Collected or a RewriteResult.
template <class Result>
void expect_same(const Result& got, const Result& want, std::string_view input) {
  ASSERT_EQ(got.output, want.output) << "input: " << hex(input);
  ASSERT_EQ(got.console, want.console) << "input: " << hex(input);
  ASSERT_EQ(got.counters.lines, want.counters.lines);
  ASSERT_EQ(got.counters.comment_lines, want.counters.comment_lines);
  ASSERT_EQ(got.counters.words_analysed, want.counters.words_analysed);
  ASSERT_EQ(got.counters.commands_converted, want.counters.commands_converted);
}

// ------------------------------------------------------------- the tests

// The portable version is always there, last, as the one every processor
// runs; the best comes first and is the one a run gets by default.
TEST(FastScanner, EveryBuildHoldsThePortableVersionAndRunsTheBest) {
  const std::vector<const ScanImplementation*> scanners = available_scanners();
  ASSERT_FALSE(scanners.empty());
  EXPECT_STREQ(scan_implementation_name(*scanners.back()), "portable");
  EXPECT_EQ(scanners.front(), &best_scan_implementation());
  EXPECT_EQ(Rewrite{}.scanner, scanners.front());
  std::vector<std::string> names;
  for (const ScanImplementation* s : scanners) names.emplace_back(scan_implementation_name(*s));
#if defined(VOKE_SCAN_X86)
  EXPECT_NE(std::find(names.begin(), names.end(), "sse2"), names.end());
#endif
#if defined(VOKE_SCAN_NEON)
  EXPECT_EQ(names, (std::vector<std::string>{"neon", "portable"}));
#endif
}

// Each case is made and run through the reference once, then held against
// every version of the scanner: the reference is the slow part, most of all
// under the sanitizers.

TEST(FastScanner, MatchesTheReferenceOnGeneratedFiles) {
  const std::vector<const ScanImplementation*> scanners = available_scanners();
  std::mt19937_64 rng(20240501);
  constexpr std::size_t kBlockSizes[] = {1, 2, 3, 15, 16, 17, 63, 64, 65, 127, 1000, 4096, 65536};
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = round % 10 == 0 ? rng() % 20000 : rng() % 600;
    const std::string raw = generated_text(rng, size);
    const RunSettings settings = kAllSettings[rng() % 4];
    const std::size_t block = kBlockSizes[rng() % std::size(kBlockSizes)];
    SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block));
    const RewriteResult want = reference_rewrite_bytes(raw, settings, block);
    for (const ScanImplementation* scanner : scanners) {
      const ScannerTrace trace(scanner);
      expect_same(rewrite_bytes(raw, settings, block, scanner), want, raw);
    }
  }
}

TEST(FastScanner, EverySplitOfSmallInputsGivesTheSameBytes) {
  const std::vector<const ScanImplementation*> scanners = available_scanners();
  std::mt19937_64 rng(77);
  for (int round = 0; round < 300; ++round) {
    const std::string raw = generated_text(rng, 1 + rng() % 48);
    const RunSettings settings = kAllSettings[round % 4];
    for (std::size_t block = 1; block <= raw.size() + 1; ++block) {
      SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block));
      const RewriteResult want = reference_rewrite_bytes(raw, settings, block);
      for (const ScanImplementation* scanner : scanners) {
        const ScannerTrace trace(scanner);
        expect_same(rewrite_bytes(raw, settings, block, scanner), want, raw);
      }
    }
  }
}

// At the scanner's own level: uneven block sizes, any byte (Ctrl-Z and CR
// included), and output sinks from one byte up, so every way of handing the
// text on is met.
TEST(FastScanner, MatchesTheReferenceForAnyBlocksAndSinks) {
  const std::vector<const ScanImplementation*> scanners = available_scanners();
  std::mt19937_64 rng(4242);
  constexpr std::size_t kCapacities[] = {1, 7, 100, 1023, 1024, 5000, 70000};
  for (int round = 0; round < 1500; ++round) {
    const std::string text = generated_text(rng, rng() % (round % 20 == 0 ? 50000 : 800));
    const RunSettings settings = kAllSettings[rng() % 4];
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 40; ++i) cuts.push_back(1 + rng() % (rng() % 2 ? 8 : 300));
    const std::size_t out_capacity = kCapacities[rng() % std::size(kCapacities)];
    const std::size_t console_capacity = kCapacities[rng() % std::size(kCapacities)];
    SCOPED_TRACE("round " + std::to_string(round));
    const Collected want = scan_in_blocks(text, settings, cuts, nullptr, 4096, 4096, false);
    for (const ScanImplementation* scanner : scanners) {
      const ScannerTrace trace(scanner);
      expect_same(
          scan_in_blocks(text, settings, cuts, scanner, out_capacity, console_capacity, false),
          want, text);
    }
  }
}

// Words far longer than a stride and than a block, cut anywhere.
TEST(FastScanner, LongWordsAcrossBlocks) {
  const std::vector<const ScanImplementation*> scanners = available_scanners();
  std::mt19937_64 rng(9);
  for (std::size_t length : {15u, 16u, 17u, 31u, 64u, 65u, 200u, 5000u, 70000u}) {
    std::string word;
    for (std::size_t i = 0; i < length; ++i) {
      word += static_cast<char>((i % 3 ? 'a' : 'A') + static_cast<char>(rng() % 26));
    }
    for (const std::string& raw :
         {word, "Stor" + word + "(x) " + word + "\r\n", "\t" + word + "(" + word + "(1)*"}) {
      for (std::size_t block : {1u, 5u, 16u, 64u, 100u, 65536u}) {
        SCOPED_TRACE("length " + std::to_string(length) + ", block " + std::to_string(block));
        const RewriteResult want = reference_rewrite_bytes(raw, kAllSettings[1], block);
        for (const ScanImplementation* scanner : scanners) {
          const ScannerTrace trace(scanner);
          expect_same(rewrite_bytes(raw, kAllSettings[1], block, scanner), want, raw);
        }
      }
    }
  }
}

// Rewrites raw bytes with the fast scanner holding at most `hold` bytes of
// a word before its start goes out (the rest of it kept in memory).
RewriteResult rewrite_with_hold(std::string_view raw, RunSettings settings, std::size_t block,
                                std::size_t hold, const ScanImplementation* scanner) {
  struct Input {
    MemoryInput in;
    std::size_t hold;
  } input{{raw, block}, hold};
  return rewrite_in_memory(
      settings,
      [](Rewrite& rw, void* context) {
        auto& x = *static_cast<Input*>(context);
        rw.word_hold = x.hold;
        std::string buffer(x.in.block_size, '\0');
        scan_source(rw, read_memory, &x.in, reinterpret_cast<unsigned char*>(buffer.data()),
                    buffer.size());
      },
      &input, scanner);
}

// A word longer than what is held goes out in pieces, or waits in the spill
// where its case can't be known yet, and every byte comes out as it would
// have from the whole word: words with and without '(' (also as the first
// byte), matching a key or not, of letters in both cases, digits and NULs,
// cut by reads of every size, under every hold from one byte on.
TEST(FastScanner, LongWordsHeldInPiecesGiveTheSameBytes) {
  std::mt19937_64 rng(12);
  std::vector<std::string> texts = {
      std::string(3000, 'x'),
      std::string(3000, 'X'),
      std::string(3000, '\0'),
      "(" + std::string(2000, 'x'),
      "x(" + std::string(2000, 'y'),
      "Stor" + std::string(2000, 'e') + "(a" + std::string(1500, 'B') + "(c) next",
      "use" + std::string(2000, 'Q') + "\r\nuse x",
      std::string(1000, 'a') + "(" + std::string(1000, 'b') + "(" + std::string(1000, 'C'),
  };
  const std::string alphabet = std::string("aAzZsStToO0(\0_.", 16);
  for (int i = 0; i < 40; ++i) {
    std::string text;
    const std::size_t words = 1 + rng() % 4;
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t length = rng() % 2500;
      for (std::size_t k = 0; k < length; ++k) {
        // Mostly one byte over long stretches, so the parts that read the
        // same either way and those that don't both run long.
        text += alphabet[rng() % 97 == 0 ? rng() % alphabet.size() : (w * 3 + k / 400) % 12];
      }
      text += " \r\n*&\"'"[rng() % 7];
    }
    texts.push_back(text);
  }
  const std::vector<const ScanImplementation*> scanners = available_scanners();
  for (std::size_t t = 0; t < texts.size(); ++t) {
    for (const RunSettings& settings : kAllSettings) {
      for (const std::size_t block : {1u, 7u, 200u, 4096u}) {
        // The hold changes how the text goes out, never what.
        const RewriteResult want = reference_rewrite_bytes(texts[t], settings, block);
        for (const ScanImplementation* scanner : scanners) {
          const ScannerTrace trace(scanner);
          for (const std::size_t hold : {1u, 4u, 5u, 63u, 1000u}) {
            SCOPED_TRACE("text " + std::to_string(t) + ", hold " + std::to_string(hold) +
                         ", block " + std::to_string(block));
            expect_same(rewrite_with_hold(texts[t], settings, block, hold, scanner), want,
                        texts[t]);
          }
        }
      }
    }
  }
}

// The scanner reads raw bytes, so a CR LF pair that two reads split, a CR
// that ends a read or the file, and an LF on its own must come out as text
// mode reads them. Each piece is put where a read ends, and a few bytes
// either side of it, for reads that are scanned in place (129 bytes and
// more) and reads that are copied first.
TEST(FastScanner, LineEndsWhereTheReadsMeet) {
  constexpr std::string_view kLineEnds[] = {"\r\n",
                                            "\r\r\n",
                                            "\r",
                                            "\n",
                                            "\n\r",
                                            "\r\x1A"
                                            "x",
                                            "\r\r",
                                            "USE\r\n",
                                            "x\r\r\n",
                                            "'\r\n'",
                                            "&&\r\nx",
                                            "\"\r\n\""};
  constexpr std::size_t kBlocks[] = {1, 2, 3, 64, 127, 128, 129, 130, 131, 200, 4096};
  const auto words = [](std::size_t n) {
    std::string s;
    while (s.size() < n) s += "use a ";
    s.resize(n);
    return s;
  };
  const std::vector<const ScanImplementation*> scanners = available_scanners();
  for (const std::size_t block : kBlocks) {
    for (const std::string_view piece : kLineEnds) {
      for (std::size_t before = 0; before < 4 && before < block; ++before) {
        // At the first read's end, at the second's, and at the file's.
        const std::string line(piece);
        std::string raw = words(block - before) + line;
        raw += words(((raw.size() + before) / block + 1) * block - before - raw.size()) + line;
        raw += "Store x\r\n" + words(block) + line;
        SCOPED_TRACE("block " + std::to_string(block) + ", " + std::to_string(before) +
                     " bytes before its end");
        const RewriteResult want = reference_rewrite_bytes(raw, kAllSettings[0], block);
        for (const ScanImplementation* scanner : scanners) {
          const ScannerTrace trace(scanner);
          expect_same(rewrite_bytes(raw, kAllSettings[0], block, scanner), want, raw);
        }
      }
    }
  }
}

// A block is scanned in place from a 64-byte boundary on and through a copy
// before it: wherever the reads land in memory, the bytes are the same.
TEST(FastScanner, BlocksAtEveryAlignmentGiveTheSameBytes) {
  std::mt19937_64 rng(64);
  const std::string raw = generated_text(rng, 3000);
  struct Input {
    MemoryInput in;
    std::size_t offset;
  };
  for (const ScanImplementation* scanner : available_scanners()) {
    const ScannerTrace trace(scanner);
    for (const std::size_t block : {200u, 1000u}) {
      const RewriteResult want = reference_rewrite_bytes(raw, kAllSettings[1], block);
      for (std::size_t offset = 0; offset < 64; ++offset) {
        SCOPED_TRACE("block " + std::to_string(block) + ", offset " + std::to_string(offset));
        Input input{{raw, block}, offset};
        const RewriteResult got = rewrite_in_memory(
            kAllSettings[1],
            [](Rewrite& rw, void* context) {
              auto& x = *static_cast<Input*>(context);
              struct alignas(64) Area {
                unsigned char bytes[1000 + 64];
              };
              const auto area = std::make_unique<Area>();
              scan_source(rw, read_memory, &x.in, area->bytes + x.offset, x.in.block_size);
            },
            &input, scanner);
        expect_same(got, want, raw);
      }
    }
  }
}

// The count's text is raised in place: each carry to a new digit must come
// out as the reference formats it.
TEST(FastScanner, LineCountsAcrossEveryDigitCarry) {
  for (const ScanImplementation* scanner : available_scanners()) {
    const ScannerTrace trace(scanner);
    std::string raw;
    for (int i = 0; i < 12000; ++i) raw += i % 7 == 0 ? "* x\r\n" : "x\r\n";
    expect_same(rewrite_bytes(raw, kAllSettings[0], 4096, scanner),
                reference_rewrite_bytes(raw, kAllSettings[0], 4096), raw);
  }
}

// On a terminal each line's count and backspaces go out as one write, and
// never as more than one.
TEST(FastScanner, ImmediateConsoleDrainsOncePerLine) {
  for (const ScanImplementation* scanner : available_scanners()) {
    const ScannerTrace trace(scanner);
    const std::string text = "store x\n* note\n\n? \"a\nb\" + Str(n)\nlast";
    const Collected got = scan_in_blocks(text, kAllSettings[0], {3}, scanner, 4096, 4096, true);
    EXPECT_EQ(got.console_flushes, 1 + 5u);  // the heading, then one per line end
    expect_same(got, scan_in_blocks(text, kAllSettings[0], {3}, nullptr, 4096, 4096, true), text);
  }
}

}  // namespace
}  // namespace voke

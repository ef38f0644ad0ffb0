// Reading and writing DOS text: CR LF, lone CRs, the first Ctrl-Z, and
// blocks that split the text anywhere.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "core_support.h"
#include "rewrite/reference.h"
#include "rewrite/rewrite.h"

namespace voke {
namespace {

using namespace std::literals;
using test::kUpperLower;
using test::rewrite;

// Decodes `raw` in blocks of `block` bytes, the way a scan reads a file.
std::string decode(std::string_view raw, std::size_t block) {
  TextModeReader reader;
  std::string out;
  std::string buffer(block + 1, '\0');
  auto o = reinterpret_cast<unsigned char*>(buffer.data());
  auto in = reinterpret_cast<const unsigned char*>(raw.data());
  for (std::size_t at = 0; at < raw.size(); at += block) {
    const std::size_t n = raw.size() - at < block ? raw.size() - at : block;
    out.append(buffer.data(), reference_text_mode_decode(reader, in + at, n, o));
  }
  out.append(buffer.data(), text_mode_finish(reader, o));
  return out;
}

TEST(TextMode, DecodesInEveryBlockSize) {
  struct Case {
    std::string_view raw;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\n\r\n", "\n\n"},
      {"a\rb", "a\rb"},
      {"\r", "\r"},
      {"ab\r", "ab\r"},
      {"\r\r", "\r\r"},
      {"\r\r\n", "\r\n"},
      {"\r\r\r\n\r", "\r\r\n\r"},
      {"\n", "\n"},
      {"\n\r\n\n", "\n\n\n"},
      {"a\x1A"
       "b",
       "a"},
      {"\x1A", ""},
      {"\x1A\r\n", ""},
      {"a\r\x1A\n", "a\r"},
      {"a\r\n\x1A\r\nmore\x1A", "a\n"},
      {"\r\x1A", "\r"},
      {"\0\x80\xFF\x7F\x1B\x19"sv, "\0\x80\xFF\x7F\x1B\x19"sv},
      {"x\r\0\n"sv, "x\r\0\n"sv},
  };
  for (const Case& c : cases) {
    for (std::size_t block = 1; block <= c.raw.size() + 1; ++block) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(std::string(c.raw)) << " in blocks of " << block);
      EXPECT_EQ(decode(c.raw, block), c.text);
    }
  }
}

// What a whole rewrite gives: CR LF out for every line end, lone CRs kept,
// and exactly one Ctrl-Z at the end.
TEST(TextMode, RewrittenFileShape) {
  struct Case {
    std::string_view raw;
    std::string_view out;
  };
  const Case cases[] = {
      {"1\r\n2", "1\r\n2\x1A"},
      {"1\r\n2\r\n", "1\r\n2\r\n\x1A"},
      {"a\nb\n", "a\r\nb\r\n\x1A"},
      {"a\rb\r\n", "a\rb\r\n\x1A"},
      {"a\r", "a\r\x1A"},
      {"* note\r", "* note\r\x1A"},
      {"a\r\n\x1A", "a\r\n\x1A"},
      {"a\r\n\x1A\x1A", "a\r\n\x1A"},
      {"a\x1A\r\nb\r\n", "a\x1A"},
      {"* \0\x80\xFF\r\n\"\0\x80\xFF\"\r\n"sv, "* \0\x80\xFF\r\n\"\0\x80\xFF\"\r\n\x1A"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    EXPECT_EQ(rewrite(c.raw).output, c.out);
  }
}

// The block size never shows in the result, also when a CR LF pair, a word
// or a quote straddles a block boundary.
TEST(TextMode, BlockSizeNeverShows) {
  const std::string_view inputs[] = {
      "STORE DATE() TO d\r\nuse x && note\r\n? \"one\r\ntwo\" + Str(n)\r\n",
      "\r\r\n\r\n\n\rIF x\rENDIF\r\n* c\ta\r\nRETURN\r",
      "a\r\nb\x1A"
      "c\r\n",
      "x = 'abc\r\nUSE y\r\n'\r\nstorage(a(b)) & c & d\r\n",
      "\0st\0re\r\n\xFF\r\n"sv,
  };
  for (std::string_view raw : inputs) {
    const RewriteResult whole = rewrite(raw, kUpperLower);
    for (std::size_t block = 1; block <= raw.size() + 1; ++block) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(std::string(raw)) << " in blocks of " << block);
      const RewriteResult r = rewrite(raw, kUpperLower, block);
      EXPECT_EQ(r.output, whole.output);
      EXPECT_EQ(r.console, whole.console);
      EXPECT_EQ(r.counters.lines, whole.counters.lines);
      EXPECT_EQ(r.counters.comment_lines, whole.counters.comment_lines);
      EXPECT_EQ(r.counters.words_analysed, whole.counters.words_analysed);
      EXPECT_EQ(r.counters.commands_converted, whole.counters.commands_converted);
    }
  }
}

// A scan driven through the read and flush callbacks, as the front end does.
struct FakeFile {
  std::string_view data;
  std::size_t fail_after = std::string_view::npos;  // bytes read before the read fails
  std::size_t done = 0;
};

long read_fake(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& f = *static_cast<FakeFile*>(context);
  if (f.done >= f.fail_after) return -1;
  std::size_t n = f.data.size() - f.done;
  if (n > capacity) n = capacity;
  if (n > f.fail_after - f.done) n = f.fail_after - f.done;
  std::memcpy(buffer, f.data.data() + f.done, n);
  f.done += n;
  return static_cast<long>(n);
}

struct Collected {
  std::string bytes;
  std::size_t room = std::string::npos;  // bytes stored before a flush fails
};

bool collect(void* context, const unsigned char* data, std::size_t size) {
  auto& c = *static_cast<Collected*>(context);
  if (c.bytes.size() + size > c.room) return false;
  c.bytes.append(reinterpret_cast<const char*>(data), size);
  return true;
}

struct Scan {
  ScanResult result;
  std::string output;
};

Scan scan(FakeFile file, std::size_t output_room) {
  unsigned char out_buffer[16];
  unsigned char console_buffer[16];
  Collected out{{}, output_room};
  Collected console;
  ByteSink output{out_buffer, 0, sizeof out_buffer, collect, &out};
  ByteSink con{console_buffer, 0, sizeof console_buffer, collect, &console};
  LineCounter counter(con);
  Rewrite rw;
  rw.output = &output;
  rw.counter = &counter;
  unsigned char buffer[8];
  const ScanResult result = scan_source(rw, read_fake, &file, buffer, sizeof buffer);
  sink_drain(output);
  return {result, out.bytes};
}

TEST(TextMode, ScanSourceReportsHowItEnded) {
  std::string raw;
  for (int i = 0; i < 50; ++i) raw += "STORE x TO y\r\n";
  const Scan ok = scan({raw}, std::string::npos);
  EXPECT_EQ(ok.result, ScanResult::ok);
  EXPECT_EQ(ok.output, rewrite(raw).output);

  EXPECT_EQ(scan({raw, 0}, std::string::npos).result, ScanResult::read_failed);
  EXPECT_EQ(scan({raw, 100}, std::string::npos).result, ScanResult::read_failed);
  EXPECT_EQ(scan({raw}, 64).result, ScanResult::write_failed);
}

}  // namespace
}  // namespace voke

// The simple scanner: one character at a time, exactly as the rules read.
// It is kept beside the fast scanner as the reference that the tests and
// the benchmarks compare it against.
#include <charconv>
#include <cstring>
#include <string>

#include "rewrite/reference.h"
#include "rewrite/rewrite.h"

namespace voke {
namespace {

constexpr unsigned char kCtrlZ = 0x1A;
constexpr unsigned char kBackspace = 0x08;

// Writes `c` after the pending word, or alone when no word is pending.
void complete_word(Rewrite& rw, int c) {
  if (rw.state.word_pending) {
    classify_word(rw, c);
  } else {
    put_output(rw, c);
  }
}

void end_of_line(Rewrite& rw) {
  ++rw.counters.lines;
  if (rw.state.in_comment) ++rw.counters.comment_lines;
  if (rw.counter != nullptr) {
    // The count as the counter shows it, made here one line at a time:
    // backspaces put the cursor back on the first digit, so the next count
    // overwrites this one; counts only grow, so no stale digit is left.
    ByteSink& console = rw.counter->console();
    char digits[24] = {};
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, rw.counters.lines);
    const auto count = static_cast<std::size_t>(end - digits);
    sink_write(console, digits, count);
    for (std::size_t i = 0; i < count; ++i) sink_put(console, kBackspace);
    sink_message_done(console);
  }
  complete_word(rw, '\n');
  rw.state.in_comment = 0;
  rw.state.ampersand_seen = 0;
  rw.state.word_pending = 0;
}

void scan_char(Rewrite& rw, int c) {
  ScanState& s = rw.state;
  if (c == '\n') {
    end_of_line(rw);
    return;
  }
  if (c == '\t') c = ' ';
  if (s.in_comment || (s.in_double_quotes && c != '"') || (s.in_single_quotes && c != '\'')) {
    put_output(rw, c);
    return;
  }
  switch (c) {
    case '*':
      complete_word(rw, c);
      s.in_comment = 1;
      return;
    case ' ':
      complete_word(rw, c);
      return;
    case '&':
      complete_word(rw, c);
      if (s.ampersand_seen) {
        s.in_comment = 1;
      } else {
        s.ampersand_seen = 1;
      }
      return;
    case '"':
      // A quote that closes quoted text never finds a word pending.
      complete_word(rw, c);
      s.in_double_quotes ^= 1;
      return;
    case '\'':
      complete_word(rw, c);
      s.in_single_quotes ^= 1;
      return;
    default:
      rw.word.text.push_back(static_cast<char>(c));
      s.word_pending = 1;
      return;
  }
}

}  // namespace

void reference_scan_block(Rewrite& rw, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) scan_char(rw, data[i]);
}

void reference_scan_end(Rewrite& rw) { complete_word(rw, kCtrlZ); }

std::size_t reference_text_mode_decode(TextModeReader& reader, const unsigned char* in,
                                       std::size_t size, unsigned char* out) {
  if (reader.ended || size == 0) return 0;
  unsigned char* o = out;
  std::size_t i = 0;
  if (reader.pending_cr) {
    // The previous block ended in CR; this block's first byte decides.
    reader.pending_cr = false;
    if (in[0] == '\n') {
      *o++ = '\n';
      i = 1;
    } else {
      *o++ = '\r';
    }
  }
  for (; i < size; ++i) {
    const unsigned char c = in[i];
    if (c == kCtrlZ) {
      reader.ended = true;
      break;
    }
    if (c == '\r') {
      if (i + 1 == size) {
        reader.pending_cr = true;
        break;
      }
      if (in[i + 1] == '\n') {
        *o++ = '\n';
        ++i;
        continue;
      }
    }
    *o++ = c;
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t text_mode_finish(TextModeReader& reader, unsigned char* out) {
  if (!reader.pending_cr || reader.ended) return 0;
  reader.pending_cr = false;
  out[0] = '\r';
  return 1;
}

RewriteResult reference_rewrite_bytes(std::string_view raw, RunSettings settings,
                                      std::size_t block_size) {
  MemoryInput input{raw, block_size == 0 ? 1 : block_size};
  return rewrite_in_memory(
      settings,
      [](Rewrite& rw, void* context) {
        const auto& in = *static_cast<const MemoryInput*>(context);
        scan_begin(rw);
        TextModeReader reader;
        std::string decoded(in.block_size + 1, '\0');
        auto out = reinterpret_cast<unsigned char*>(decoded.data());
        auto raw_bytes = reinterpret_cast<const unsigned char*>(in.rest.data());
        const std::size_t size = in.rest.size();
        for (std::size_t at = 0; at < size && !reader.ended; at += in.block_size) {
          const std::size_t n = size - at < in.block_size ? size - at : in.block_size;
          reference_scan_block(rw, out, reference_text_mode_decode(reader, raw_bytes + at, n, out));
        }
        reference_scan_block(rw, out, text_mode_finish(reader, out));
        reference_scan_end(rw);
      },
      &input);
}

}  // namespace voke

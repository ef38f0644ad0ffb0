// The fast scanner against the simple reference one, byte for byte: the
// rewritten text, the console text and the counts, for the same input split
// into the same blocks, with every version of the fast scanner this
// processor runs. The fast one reads raw bytes and the reference reads them
// through the reference text-mode decoder; the fast one is also driven over
// decoded text through tiny sinks, so every place where a run of bytes
// meets a full buffer is crossed, and through a read buffer full of bytes
// that would change the result if the scan used them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/reference.h"
#include "rewrite/rewrite.h"

namespace {

using voke::fuzz::check;

bool same(const voke::RewriteResult& a, const voke::RewriteResult& b) {
  return a.output == b.output && a.console == b.console && a.counters.lines == b.counters.lines &&
         a.counters.comment_lines == b.counters.comment_lines &&
         a.counters.words_analysed == b.counters.words_analysed &&
         a.counters.commands_converted == b.counters.commands_converted;
}

using ScanFn = void (*)(voke::Rewrite&, const unsigned char*, std::size_t);
using EndFn = void (*)(voke::Rewrite&);

// What fills the room around a block: every byte that means something.
constexpr std::string_view kPaddingBytes = "\n*&\"' \t(aZ\r\x1A";

// Scans text already read in text mode, `block` bytes at a time, into sinks
// of the given capacities, holding at most `word_hold` bytes of a long word.
voke::RewriteResult scan_with(ScanFn scan_block, EndFn scan_end,
                              const voke::ScanImplementation* scanner, std::string_view text,
                              voke::RunSettings settings, std::size_t block,
                              std::size_t output_capacity, std::size_t console_capacity,
                              std::size_t word_hold = voke::kWordHold) {
  voke::RewriteResult result;
  const std::unique_ptr<unsigned char[]> out_buffer(new unsigned char[output_capacity]);
  const std::unique_ptr<unsigned char[]> console_buffer(new unsigned char[console_capacity]);
  voke::ByteSink output{out_buffer.get(), 0, output_capacity, voke::flush_to_string,
                        &result.output};
  voke::ByteSink console{console_buffer.get(), 0, console_capacity, voke::flush_to_string,
                         &result.console};
  voke::LineCounter counter(console);
  voke::Rewrite rw;
  rw.settings = settings;
  rw.output = &output;
  rw.counter = &counter;
  if (scanner != nullptr) rw.scanner = scanner;
  rw.word_hold = word_hold;
  voke::scan_begin(rw);
  for (std::size_t at = 0; at < text.size(); at += block) {
    const std::size_t n = text.size() - at < block ? text.size() - at : block;
    // Each block in an allocation of its own size, as a read would leave it.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[n]);
    std::memcpy(copy.get(), text.data() + at, n);
    scan_block(rw, copy.get(), n);
  }
  scan_end(rw);
  voke::sink_drain(output);
  voke::sink_drain(console);
  result.counters = rw.counters;
  return result;
}

// The text that text-mode reading delivers, decoded over the same blocks.
std::string decode(std::string_view raw, std::size_t block) {
  voke::TextModeReader reader;
  std::string text;
  for (std::size_t at = 0; at < raw.size() && !reader.ended; at += block) {
    const std::size_t n = raw.size() - at < block ? raw.size() - at : block;
    const std::unique_ptr<unsigned char[]> out(new unsigned char[n + 1]);
    const std::size_t got = voke::reference_text_mode_decode(
        reader, reinterpret_cast<const unsigned char*>(raw.data()) + at, n, out.get());
    text.append(reinterpret_cast<const char*>(out.get()), got);
  }
  unsigned char last;
  if (voke::text_mode_finish(reader, &last) == 1) text += static_cast<char>(last);
  return text;
}

// A whole scan of the raw text through a read buffer whose every unused byte
// holds something that means something, so a scan that used the room around
// a block would show it.
voke::RewriteResult scan_in_filled_buffer(std::string_view raw, voke::RunSettings settings,
                                          std::size_t block,
                                          const voke::ScanImplementation* scanner) {
  voke::MemoryInput input{raw, block};
  return voke::rewrite_in_memory(
      settings,
      [](voke::Rewrite& rw, void* context) {
        auto& in = *static_cast<voke::MemoryInput*>(context);
        // Room to spare, so reads stay block-sized and leave bytes unused.
        const std::size_t capacity = 2 * in.block_size + 256;
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
        for (std::size_t i = 0; i < capacity; ++i) {
          buffer[i] = static_cast<unsigned char>(kPaddingBytes[i % kPaddingBytes.size()]);
        }
        voke::scan_source(rw, voke::read_memory, &in, buffer.get(), capacity);
      },
      &input, scanner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voke::fuzz::OwnCopy input(data, size);
  const voke::fuzz::Steering s = voke::fuzz::steer(input.view());

  const voke::RewriteResult reference =
      voke::reference_rewrite_bytes(s.text, s.settings, s.block_size);
  check(same(reference, voke::reference_rewrite_bytes(s.text, s.settings)),
        "the reference does not depend on the blocks");
  const std::string text = decode(s.text, s.block_size);
  // Small sinks: the fast scanner must split its runs wherever a buffer fills.
  const std::size_t output_capacity = 1 + s.block_size % 61;
  const std::size_t console_capacity = 1 + s.block_size % 7;
  // A small hold: long words go out in pieces and through the spill.
  const std::size_t word_hold = 1 + s.block_size % 13;
  const voke::RewriteResult reference_small =
      scan_with(voke::reference_scan_block, voke::reference_scan_end, nullptr, text, s.settings,
                s.block_size, output_capacity, console_capacity);
  check(same(reference_small, reference), "small sinks change nothing in the reference");

  for (const voke::ScanImplementation* scanner : voke::scan_implementations()) {
    check(same(voke::rewrite_bytes(s.text, s.settings, s.block_size, scanner), reference),
          "fast and reference rewrites agree");
    check(same(scan_with(voke::scan_block, voke::scan_end, scanner, text, s.settings, s.block_size,
                         output_capacity, console_capacity, word_hold),
               reference),
          "scanners agree on decoded text through small sinks and a small word hold");
    check(same(scan_in_filled_buffer(s.text, s.settings, s.block_size, scanner), reference),
          "the bytes around a block are never used");
  }
  return 0;
}

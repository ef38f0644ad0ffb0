// The simple, one-character-at-a-time rewriter. Production code runs the
// fast scanner; this one stays as the yardstick it must match byte for byte.
#pragma once

#include <cstddef>
#include <string_view>

#include "rewrite/rewrite.h"

namespace voke {

/// Scans a block of decoded text one character at a time.
void reference_scan_block(Rewrite& rw, const unsigned char* data, std::size_t size);

/// Finishes the reference scan: the pending word, then the closing Ctrl-Z.
void reference_scan_end(Rewrite& rw);

/// Reads raw file bytes as text: CR LF becomes LF, also across blocks, and
/// the first Ctrl-Z ends the input.
struct TextModeReader {
  bool pending_cr = false;
  bool ended = false;
};

/// Delivers what is still held back at the end of the file (a final CR)
/// into `out`, which must hold one byte. Returns 0 or 1.
std::size_t text_mode_finish(TextModeReader& reader, unsigned char* out);

/// Decodes `size` raw bytes into `out` one byte at a time; `out` must hold
/// `size + 1` bytes and must not overlap the input. Returns the number of
/// bytes delivered.
std::size_t reference_text_mode_decode(TextModeReader& reader, const unsigned char* in,
                                       std::size_t size, unsigned char* out);

/// Rewrites raw file bytes in memory with the reference decoder, scanner and
/// group-walk keyword lookup, in blocks of `block_size`.
RewriteResult reference_rewrite_bytes(std::string_view raw, RunSettings settings,
                                      std::size_t block_size = 65536);

}  // namespace voke

// The simple, one-character-at-a-time rewriter. Production code runs the
// fast scanner; this one stays as the yardstick it must match byte for byte.
#pragma once

#include <cstddef>
#include <string_view>

#include "voke/rewrite.h"

namespace voke {

/// Scans a block of decoded text one character at a time.
void reference_scan_block(Rewrite& rw, const unsigned char* data, std::size_t size);

/// Finishes the reference scan: the pending word, then the closing Ctrl-Z.
void reference_scan_end(Rewrite& rw);

/// Decodes raw bytes as text one byte at a time (same contract as
/// `text_mode_decode`).
std::size_t reference_text_mode_decode(TextModeReader& reader, const unsigned char* in,
                                       std::size_t size, unsigned char* out);

/// Rewrites raw file bytes in memory with the reference decoder, scanner and
/// group-walk keyword lookup, in blocks of `block_size`.
RewriteResult reference_rewrite_bytes(std::string_view raw, RunSettings settings,
                                      std::size_t block_size = 65536);

}  // namespace voke

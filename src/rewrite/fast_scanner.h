// The production scanner: the same rules as the reference scanner, applied
// to runs of bytes at a time.
#pragma once

#include <cstddef>

#include "voke/rewrite.h"

namespace voke {

/// Scans a block of decoded text (see `scan_block`).
void fast_scan_block(Rewrite& rw, const unsigned char* data, std::size_t size);

/// Completes a pending word with the closing Ctrl-Z, or writes the Ctrl-Z.
void fast_scan_end(Rewrite& rw);

}  // namespace voke

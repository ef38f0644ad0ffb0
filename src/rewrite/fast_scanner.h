// The production scanner: the same rules as the reference scanner, applied
// to runs of bytes at a time.
#pragma once

#include <cstddef>

#include "voke/rewrite.h"

namespace voke {

/// Scans a block of decoded text (see `scan_block`).
void fast_scan_block(Rewrite& rw, const unsigned char* data, std::size_t size);

/// How many bytes past its end `fast_scan_padded_block` may read.
inline constexpr std::size_t kScanPadding = 128;

/// Scans a block like `fast_scan_block`, reading (not using) up to
/// kScanPadding bytes past its end, which saves copying its last bytes.
void fast_scan_padded_block(Rewrite& rw, const unsigned char* data, std::size_t size);

/// The instruction sets that the fast scanner has a version for.
enum class ScannerIsa { sse2, avx2 };

/// Whether this processor can run the version for `isa`.
bool scanner_isa_available(ScannerIsa isa);

/// Makes the fast scanner run the version for `isa`, which must be
/// available; by default it runs the best one. Tests compare the versions.
void use_scanner_isa(ScannerIsa isa);

/// The version that the fast scanner runs.
ScannerIsa scanner_isa();

/// Makes the text-mode decoder run its version for `isa`; `use_scanner_isa`
/// calls it, so both follow the same choice.
void use_decoder_isa(ScannerIsa isa);

/// Completes a pending word with the closing Ctrl-Z, or writes the Ctrl-Z.
void fast_scan_end(Rewrite& rw);

}  // namespace voke

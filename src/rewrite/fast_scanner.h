// The production scanner: the same rules as the reference scanner, applied
// to the file's raw bytes, runs of them at a time.
#pragma once

#include <cstddef>

#include "voke/rewrite.h"

namespace voke {

/// How many bytes past its end `fast_scan_raw` may read.
inline constexpr std::size_t kScanPadding = 128;

/// Scans raw file bytes, as text-mode reading would deliver them: each CR LF
/// pair is read as an LF. The bytes hold no Ctrl-Z, and no CR LF pair is
/// split between two calls. Reads data[-1], which must not be a CR, and up
/// to kScanPadding bytes past the end; data[size] must not be an LF.
void fast_scan_raw(Rewrite& rw, const unsigned char* data, std::size_t size);

/// As `fast_scan_raw`, for bytes with nothing readable around them.
void fast_scan_raw_copy(Rewrite& rw, const unsigned char* data, std::size_t size);

/// The instruction sets that the fast scanner has a version for: SSE2, which
/// every x86-64 processor has, and AVX2 (with BMI1, BMI2 and PCLMUL), in a
/// version for processors whose pext is fast and one for those whose pext is
/// microcode. Any AVX2 processor can run either AVX2 version.
enum class ScannerIsa { sse2, avx2, avx2_no_pext };

/// Whether this processor can run the version for `isa`.
bool scanner_isa_available(ScannerIsa isa);

/// Makes the fast scanner run the version for `isa`, which must be
/// available; by default it runs the best one. Tests compare the versions.
void use_scanner_isa(ScannerIsa isa);

/// The version that the fast scanner runs.
ScannerIsa scanner_isa();

/// Adds `count` line ends to the line count and shows each new count on the
/// console, as the scan does; without a console only the count is raised.
void fast_show_lines(Rewrite& rw, std::uint64_t count);

/// Completes a pending word with the closing Ctrl-Z, or writes the Ctrl-Z.
void fast_scan_end(Rewrite& rw);

}  // namespace voke

// The production scanner: the same rules as the reference scanner, applied
// to the file's raw bytes, runs of them at a time.
#pragma once

#include <cstddef>

#include "rewrite/rewrite.h"

namespace voke {

/// How many bytes past its end `fast_scan_raw` may read.
inline constexpr std::size_t kScanPadding = 128;

/// Scans raw file bytes, as text-mode reading would deliver them: each CR LF
/// pair is read as an LF. The bytes hold no Ctrl-Z. Reads data[-1] and
/// data[size], which must be the bytes of the file around them (0 where the
/// file has none), so that a CR LF pair across two calls is still one, and
/// up to kScanPadding bytes past the end.
void fast_scan_raw(Rewrite& rw, const unsigned char* data, std::size_t size);

/// As `fast_scan_raw`, for bytes with nothing readable around them: `before`
/// and `after` are the file's bytes around them (0 where it has none).
void fast_scan_raw_copy(Rewrite& rw, const unsigned char* data, std::size_t size,
                        unsigned char before = 0, unsigned char after = 0);

/// Completes a pending word with the closing Ctrl-Z, or writes the Ctrl-Z.
void fast_scan_end(Rewrite& rw);

/// The versions of the scanner this build holds that this processor runs,
/// the best first.
struct ScanImplementations {
  const ScanImplementation* list[4] = {};
  std::size_t size = 0;
  const ScanImplementation* const* begin() const { return list; }
  const ScanImplementation* const* end() const { return list + size; }
};
ScanImplementations scan_implementations();

}  // namespace voke

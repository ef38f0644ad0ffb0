// The versions of the fast scanner that this build holds. The portable one
// is always there; the others only where the build targets their
// processors (scan_x86.cpp, scan_neon.cpp).
#pragma once

#include "rewrite/scan_common.h"

namespace voke {

/// Plain C++, for every processor.
extern const ScanImplementation kPortableScan;

#if defined(VOKE_SCAN_X86)
/// SSE2, which every x86-64 processor has.
extern const ScanImplementation kSse2Scan;
/// AVX2 with BMI1, BMI2 and PCLMUL, the keyword index gathered by pext.
extern const ScanImplementation kAvx2Scan;
/// The same for processors that run pext as microcode: the index by shifts.
extern const ScanImplementation kAvx2NoPextScan;
/// True on a processor whose pext is fast.
bool pext_is_fast();
#endif

#if defined(VOKE_SCAN_NEON)
/// NEON, which every aarch64 processor has.
extern const ScanImplementation kNeonScan;
#endif

}  // namespace voke

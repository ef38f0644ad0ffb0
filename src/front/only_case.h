// --only-case: the rewritten text's letters put back into the stored bytes,
// so that tabs, line ends, the Ctrl-Z and what follows it stay as they are.
// The rewrite maps the stored text to its output in a known way (each byte
// to one, a bare LF to CR LF, a tab to a space, the text from the first
// Ctrl-Z on to one Ctrl-Z), so the two streams can be walked side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "voke/rewrite.h"
#include "voke/sink.h"

namespace voke {

/// The merge of one file or stream. The raw bytes go in through
/// `only_case_raw` as they are read, the rewritten text through a sink whose
/// flush is `only_case_flush`; the merged bytes go to `next`.
struct OnlyCase {
  ByteSink* next = nullptr;
  std::string raw;        // read but not yet matched with the rewritten text
  std::size_t used = 0;   // how much of `raw` is matched
  bool after_cr = false;  // the last raw byte matched was a CR
  bool ended = false;     // the rewritten text's Ctrl-Z has come: raw bytes pass through
  // While the scan holds a long word, the raw bytes read meanwhile pile up:
  // beyond kOnlyCaseHeld unmatched bytes they wait in `spill`, in order
  // (`spilled` bytes given to it, those before `spill_at` back in `raw`).
  // None keeps them all in memory. `spill_failed` once a byte could not be
  // kept or given back.
  WordSpill* spill = nullptr;
  std::uint64_t spilled = 0;
  std::uint64_t spill_at = 0;
  bool spill_failed = false;
};

/// How many unmatched raw bytes the merge holds in memory when it has a spill.
inline constexpr std::size_t kOnlyCaseHeld = std::size_t{1} << 20;

/// Takes raw bytes as they are read from the file.
void only_case_raw(OnlyCase& merge, const unsigned char* data, std::size_t size);

/// A `FlushFn` taking the rewritten text for the OnlyCase passed as `context`;
/// false once `next` failed or the spill did.
bool only_case_flush(void* context, const unsigned char* data, std::size_t size);

/// The merge of whole texts in memory: `raw` with the letters of `rewritten`.
std::string only_case_text(const std::string& raw, const std::string& rewritten);

}  // namespace voke

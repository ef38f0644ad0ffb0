// Looks, as cheaply as it can, for what the safe reading would keep and the
// default reading changes: a preprocessor line, a TEXT block, a tab in a
// string. The default run then says that --safe exists.
#pragma once

#include <cstddef>

namespace voke {

/// The probe's state between two blocks of raw bytes.
struct KeptTextProbe {
  bool found = false;
  /// The last line of the previous block had only blanks so far (or there
  /// was none).
  bool blank_start = true;
  /// Quote characters on that line so far, by kind.
  unsigned double_quotes = 0;
  unsigned single_quotes = 0;
};

/// Probes a block of raw file bytes; sets `found` when the text holds a
/// line whose first non-blank character is '#', a line whose first word is
/// TEXT (any case), or a tab after an odd number of quotes of one kind on
/// its line. Blocks may split the text anywhere.
/// `sse2_only` makes a processor with AVX2 run the SSE2 version, for the
/// tests that compare the two.
void probe_kept_text(KeptTextProbe& probe, const unsigned char* data, std::size_t size,
                     bool sse2_only = false);

/// The probe over a text that comes in pieces cut anywhere, finding what the
/// probe finds over the whole text at once: a line's first word that the end
/// of a piece may cut waits, at most four bytes of it, for the next piece
/// (a TEXT cut in two is then seen, and a TEXTS cut after its T is not
/// taken for one).
struct PieceProbe {
  KeptTextProbe probe;
  unsigned char held[8] = {};
  std::size_t held_size = 0;
};

/// Probes the next piece.
void probe_piece(PieceProbe& probe, const unsigned char* data, std::size_t size);

/// The end of the text: what waits is probed as it is.
void probe_pieces_end(PieceProbe& probe);

}  // namespace voke

// The masks of a window for the safe reading's line path, written once for
// every version of the fast scanner: each includes this file inside its own
// namespace after window_scan.h, over the same wrapper `S` (see there).

// The bytes of the 64 at `p` that the safe reading's line path looks at.
template <class S>
void safe_masks(const unsigned char* p, scan::SafeMasks& m) {
  using V = typename S::V;
  scan::SafeMasks w{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::uint64_t letter_bits = 0;
  std::uint64_t case_bits = 0;
  for (unsigned k = 0; k < scan::kWindow / S::kWidth; ++k) {
    const std::size_t at = std::size_t{S::kWidth} * k;
    const V v = S::load(p + at);
    const V tabs = S::eq(v, '\t');
    const V hard = S::either(S::either(S::eq(v, '\r'), S::eq(v, '[')),
                             S::either(S::eq(v, ';'), S::eq(v, 0x1A)));
    const unsigned shift = S::kWidth * k;
    w.line_ends |= S::bits(S::eq(v, '\n')) << shift;
    w.tabs |= S::bits(tabs) << shift;
    w.blanks |= S::bits(S::either(S::eq(v, ' '), tabs)) << shift;
    w.double_quotes |= S::bits(S::eq(v, '"')) << shift;
    w.single_quotes |= S::bits(S::eq(v, '\'')) << shift;
    w.stars |= S::bits(S::eq(v, '*')) << shift;
    w.ampersands |= S::bits(S::eq(v, '&')) << shift;
    w.slashes |= S::bits(S::eq(v, '/')) << shift;
    w.parens |= S::bits(S::eq(v, '(')) << shift;
    w.hard |= S::bits(hard) << shift;
    letter_bits |= S::bits(S::letters(v)) << shift;
    case_bits |= S::case_bits(v) << shift;
  }
  // A letter's case bit is set in lower case.
  w.lower = letter_bits & case_bits;
  w.upper = letter_bits & ~case_bits;
  m = w;
}

// Writes the 64 bytes at `src` to `o` with the letters marked in `flips`
// changed in case and the tabs marked in `tabs` made spaces (0x09 ^ 0x29).
template <class S>
void safe_put(unsigned char* o, const unsigned char* src, std::uint64_t flips, std::uint64_t tabs) {
  using V = typename S::V;
  for (unsigned k = 0; k < scan::kWindow; k += S::kWidth) {
    const V v = S::load(src + k);
    const V spaces = S::both(S::eq(S::flips(tabs >> k), 0x20), S::splat(0x29));
    S::store(o + k, S::flip(v, S::flip(S::flips(flips >> k), spaces)));
  }
}

// The window scan, written once for every version of the fast scanner. Each
// version includes this file inside its own namespace, after its wrapper
// type `S` and under its instruction set's target options, so the same
// source compiles to each set's instructions (scan_common.h must be
// included first; this file includes nothing, on purpose). Every function
// here is a template over the wrapper, whose operations are:
//   kWidth                  bytes in a vector (8, 16 or 32)
//   V                       a vector of kWidth bytes
//   load(p), store(p, v)    unaligned
//   splat(c)                c in every byte
//   eq(v, c)                0xFF in each byte equal to c, else 0
//   both(a, b), either(a, b), flip(a, b), but_not(a, m)
//                           a & b, a | b, a ^ b, a & ~m
//   select(m, a, b)         a where m is 0xFF, else b
//   bits(m)                 bit i set when byte i of m is 0xFF
//   letters(v)              0xFF in each byte that is A-Z or a-z
//   case_bits(v)            bit i set when byte i has bit 5 (0x20) set
//   flips(m)                0x20 in byte i when bit i of m is set
//   prefix_xor(x)           bit i set when an odd number of bits 0..i are
//   reverse_bits(x)         bit i moved to bit 63 - i
//   reverse_pair(a, b, ra, rb)  both at once
//   key_index(symbols)      the low five bits of each of four bytes, side by side
//   add_with_carry(c, a, b, sum)  a + b + c into sum; gives the carry out
//   kPieceStores            vector stores that put_piece always makes
// and, optionally, classify(p, code_bytes), a wrapper's own way to the
// window's masks (the portable one looks bytes up in a table).
// The fast scanner itself is described in fast_scanner.cpp.

using scan::bits_below;
using scan::bits_below_or_all;
using scan::count_bits;
using scan::Emitted;
using scan::highest_bit;
using scan::kPad;
using scan::kWindow;
using scan::lowest_bit;
using scan::Masks;
using scan::Out;
using scan::room;
using scan::Scanner;

// The masks of the window at `p` by compares of whole vectors.
template <class S>
[[gnu::always_inline]] inline Masks classify_by_compares(const unsigned char* p,
                                                         unsigned char* code_bytes) {
  using V = typename S::V;
  Masks m{};
  std::uint64_t letter_bits = 0;
  std::uint64_t case_bits = 0;
  for (unsigned k = 0; k < kWindow / S::kWidth; ++k) {
    const std::size_t at = std::size_t{S::kWidth} * k;
    const V v = S::load(p + at);
    const V lf = S::eq(v, '\n');
    const V comment_marks = S::either(S::eq(v, '*'), S::eq(v, '&'));
    const V marks = S::either(comment_marks, S::either(S::eq(v, '"'), S::eq(v, '\'')));
    const V pair_crs = S::both(S::eq(v, '\r'), S::eq(S::load(p + at + 1), '\n'));
    const V blanks = S::either(S::eq(v, ' '), S::eq(v, '\t'));
    const V breaks = S::either(S::either(lf, marks), S::either(blanks, pair_crs));
    const V letters = S::letters(v);
    const V parens = S::eq(v, '(');
    const V dots = S::eq(v, '.');
    const unsigned shift = S::kWidth * k;
    m.line_ends |= S::bits(lf) << shift;
    m.marks |= S::bits(marks) << shift;
    m.comment_marks |= S::bits(comment_marks) << shift;
    m.breaks |= S::bits(breaks) << shift;
    m.pair_crs |= S::bits(pair_crs) << shift;
    m.parens |= S::bits(parens) << shift;
    letter_bits |= S::bits(letters) << shift;
    case_bits |= S::case_bits(v) << shift;
    m.key_firsts |= S::bits(S::either(letters, S::either(parens, dots))) << shift;
    V symbols = S::select(letters, S::both(v, S::splat(0x1F)), S::splat(31));
    symbols = S::select(parens, S::splat(27), symbols);
    symbols = S::select(dots, S::splat(28), symbols);
    S::store(code_bytes + at, S::but_not(symbols, breaks));
  }
  // A letter's case bit is set in lower case.
  m.lower = letter_bits & case_bits;
  m.upper = letter_bits & ~case_bits;
  return m;
}

// The masks of the window at `p`, and the key symbols of its bytes in
// `code_bytes`: a letter's low five bits, 27 and 28 for '(' and '.', 31 for
// any other byte, 0 where a word ends. A wrapper whose vectors are too
// narrow for compares to pay (the portable one) brings its own.
template <class S>
[[gnu::always_inline]] inline Masks classify(const unsigned char* p, unsigned char* code_bytes) {
  if constexpr (requires { S::classify(p, code_bytes); }) {
    return S::classify(p, code_bytes);
  } else {
    return classify_by_compares<S>(p, code_bytes);
  }
}

// The starts in `firsts` of the words that match a key: each word's first
// four symbols, as `classify` left them, are one index into the bitmap of
// key prefixes, with no need to cut them at the word's end. A window of
// program text holds about three or four such words, a number that varies
// at random, so the first six tests are made whatever the count: with no
// word left, a test reads the zeros past the window, index 0, which is no
// key, and adds nothing.
template <class S>
inline std::uint64_t match_keys(std::uint64_t firsts, const unsigned char* code_bytes) {
  std::uint64_t matched = 0;
  // Tests the word at the lowest bit of `rest`; returns the bits left.
  const auto test = [&](std::uint64_t rest) {
    const unsigned b = lowest_bit(rest);  // 64 when none is left
    const std::uint32_t index = S::key_index(scan::load_le32(code_bytes + b));
    matched |= std::uint64_t{keyword_index_matches(index)} << (b & 63);
    return rest & (rest - 1);
  };
  if (firsts == 0) return 0;  // a window of comment or quoted text
  std::uint64_t rest = firsts;
  for (int i = 0; i < 6; ++i) rest = test(rest);
  while (rest != 0) rest = test(rest);
  return matched;
}

// The bytes of the function names among `words`: for each word holding one
// of `parens`, from its start up to its last one. Read backwards, that is
// from the word's first '(' to its end, which a carry finds: a '(' bit added
// to the word's bits carries through the rest of them and clears them (a
// further '(' only keeps its own bit, and a '(' has no case). So the masks
// are turned round, carried and turned back, without a branch.
template <class S>
inline std::uint64_t function_names(std::uint64_t words, std::uint64_t parens) {
  std::uint64_t back_words;
  std::uint64_t back_parens;
  S::reverse_pair(words, parens, back_words, back_parens);
  return S::reverse_bits(back_words & ~(back_words + back_parens));
}

// Writes `n` bytes from `src` (n <= 64) with tabs made spaces and the bytes
// marked in `flips` (bit i for byte i) changed in case. Whole vector stores,
// at least kPieceStores of them, since most pieces are a line or less and a
// loop of varying length costs a mispredicted branch: the bytes past the
// end that they write are later overwritten.
template <class S>
inline unsigned char* put_piece(unsigned char* at, const unsigned char* src, unsigned n,
                                std::uint64_t flips) {
  constexpr unsigned kW = S::kWidth;
  const auto one = [&](unsigned k) {
    const typename S::V v = S::load(src + k);
    // Tabs become spaces everywhere; 0x09 ^ 0x29 == 0x20.
    const typename S::V tabs = S::both(S::eq(v, '\t'), S::splat(0x29));
    S::store(at + k, S::flip(S::flip(v, tabs), S::flips(flips >> (k & 63))));
  };
  for (unsigned k = 0; k < S::kPieceStores * kW; k += kW) one(k);
  if constexpr (S::kPieceStores * kW < kWindow) {
    for (unsigned k = S::kPieceStores * kW; k < n; k += kW) one(k);
  }
  return at + n;
}

// The long-word path: copies, the search for a word's end and the writing
// of a word of any length.

// Copies `n` bytes, changing the letters to upper case (`table` kToUpper)
// or lower case (kToLower), or as they are (null); a vector at a time, and
// the last few one by one, so `src` needs no readable bytes past n.
template <class S>
unsigned char* copy_out(const Out& out, unsigned char* at, const unsigned char* src, std::size_t n,
                        const ByteTable* table) {
  const bool to_upper = table == &kToUpper;
  while (n != 0) {
    at = room(out, at);
    // Stop at the limit, so the step that follows still has its room.
    const auto space = static_cast<std::size_t>(out.limit + 1 - at);
    const std::size_t k = n < space ? n : space;
    if (table != nullptr) {
      std::size_t i = 0;
      for (; i + S::kWidth <= k; i += S::kWidth) {
        const typename S::V v = S::load(src + i);
        // A letter's case bit: set in lower case.
        typename S::V case_bit = S::both(v, S::splat(0x20));
        if (!to_upper) case_bit = S::flip(case_bit, S::splat(0x20));
        S::store(at + i, S::flip(v, S::both(S::letters(v), case_bit)));
      }
      for (; i < k; ++i) at[i] = (*table)[src[i]];
    } else {
      std::memcpy(at, src, k);
    }
    at += k;
    src += k;
    n -= k;
  }
  return at;
}

// The last '(' in word[from, size), or `size` when there is none; searched
// from the end, a vector at a time.
template <class S>
std::size_t last_paren_from(const unsigned char* word, std::size_t from, std::size_t size) {
  std::size_t end = size;
  for (; end >= from + S::kWidth; end -= S::kWidth) {
    const std::uint64_t m = S::bits(S::eq(S::load(word + end - S::kWidth), '('));
    if (m != 0) return end - S::kWidth + highest_bit(m);
  }
  for (; end > from; --end) {
    if (word[end - 1] == '(') return end - 1;
  }
  return size;
}

// The last counted open parenthesis of a word (one that is not its first
// byte), or 0.
template <class S>
std::size_t last_paren(const unsigned char* word, std::size_t size) {
  const std::size_t at = size > 1 ? last_paren_from<S>(word, 1, size) : size;
  return at == size ? 0 : at;
}

// Writes a word of any length from `word`: a word longer than a window, or
// one gathered across blocks.
template <class S>
Emitted emit_word(const Scanner& s, unsigned char* at, const unsigned char* word,
                  std::size_t size) {
  const bool matched = keyword_code_matches(keyword_code(word, size));
  // The letters in front of the last counted open parenthesis are the
  // function names: each name ends at a '(' and a '(' has no case, so
  // together they are one range.
  const std::size_t paren = last_paren<S>(word, size);
  if (paren != 0) {
    at = copy_out<S>(s.out, at, word, paren, s.cases.function_table);
    at = copy_out<S>(s.out, at, word + paren, size - paren, nullptr);
  } else {
    at = copy_out<S>(s.out, at, word, size, matched ? s.cases.command_table : nullptr);
  }
  return {at, matched};
}

// A word that runs on past a range is held in the WordBuffer; once it is
// longer than what is held, its start goes out. Its case follows from its
// first four bytes (whether it matches a key) and from its '(' after the
// first byte: the bytes in front of the last one are function names, those
// after it stay as they are, and a word without one takes the commands case
// if it matches or stays as it is. So the bytes up to its last '(' so far
// can go at once, and so can those after it on which the two cases still
// open to them agree (digits, NULs, letters already in both cases); from the
// first byte on which they differ, the rest waits in the spill until the
// next '(' or the word's end decides it.

// Writes the spilled bytes through `table` and forgets them.
template <class S>
unsigned char* drain_spill(const Scanner& s, unsigned char* at, const ByteTable* table) {
  Rewrite& rw = s.rw;
  WordBuffer& w = rw.word;
  unsigned char piece[16384];
  for (std::uint64_t offset = 0; offset < w.spilled;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, w.spilled - offset));
    std::size_t got = want;
    if (rw.spill != nullptr) {
      // A spill that fails to read gives 0 and has told its owner.
      got = rw.spill->read(rw.spill->context, offset, piece, want);
      if (got == 0) break;
    } else {
      std::memcpy(piece, rw.spilled_in_memory.data() + offset, want);
    }
    at = copy_out<S>(s.out, at, piece, got, table);
    offset += got;
  }
  w.written += w.spilled;
  w.spilled = 0;
  if (rw.spill != nullptr) {
    rw.spill->clear(rw.spill->context);
  } else {
    rw.spilled_in_memory.clear();
  }
  return at;
}

// Writes out what is decided of the held word, and spills what is not;
// when the word `ends`, all of it goes and the buffer is ready for the next.
template <class S>
unsigned char* settle_word(const Scanner& s, unsigned char* at, bool ends) {
  Rewrite& rw = s.rw;
  WordBuffer& w = rw.word;
  auto* t = reinterpret_cast<unsigned char*>(w.text.data());
  const std::size_t size = w.text.size();
  if (!w.started) {
    w.matched = keyword_code_matches(keyword_code(t, size));
    w.started = true;
  }
  // A '(' as the word's first byte opens no name.
  const std::size_t from = w.written + w.spilled == 0 ? 1 : 0;
  const std::size_t paren = size > from ? last_paren_from<S>(t, from, size) : size;
  std::size_t done = 0;
  if (paren != size) {
    done = paren + 1;
    at = drain_spill<S>(s, at, s.cases.function_table);
    at = copy_out<S>(s.out, at, t, done, s.cases.function_table);
    w.written += done;
    w.paren_written = true;
  }
  // The case of the bytes after the last '(' if no other one follows.
  const ByteTable* last = w.paren_written ? nullptr : w.matched ? s.cases.command_table : nullptr;
  if (ends) {
    at = drain_spill<S>(s, at, last);
    at = copy_out<S>(s.out, at, t + done, size - done, last);
    w = WordBuffer{std::move(w.text)};
    w.text.clear();
    return at;
  }
  if (w.spilled == 0) {
    const ByteTable& names = *s.cases.function_table;
    std::size_t k = done;
    while (k < size && names[t[k]] == (last != nullptr ? (*last)[t[k]] : t[k])) ++k;
    at = copy_out<S>(s.out, at, t + done, k - done, last);
    w.written += k - done;
    done = k;
  }
  if (done < size) {
    if (rw.spill != nullptr) {
      // A spill that fails has told its owner; the run will not be used.
      rw.spill->append(rw.spill->context, t + done, size - done);
    } else {
      rw.spilled_in_memory.append(reinterpret_cast<const char*>(t + done), size - done);
    }
    w.spilled += size - done;
  }
  w.text.clear();
  return at;
}

// Adds `n` bytes to the word held across ranges, settling its start once
// more than `word_hold` bytes are held (and its first four known).
template <class S>
unsigned char* hold_word(const Scanner& s, unsigned char* at, const unsigned char* p,
                         std::size_t n) {
  WordBuffer& w = s.rw.word;
  w.text.append(reinterpret_cast<const char*>(p), n);
  if (w.text.size() > s.rw.word_hold && (w.started || w.text.size() >= 4)) {
    at = settle_word<S>(s, at, false);
  }
  return at;
}

// Writes the held word, which has ended, and empties the buffer.
template <class S>
Emitted finish_word(const Scanner& s, unsigned char* at) {
  WordBuffer& w = s.rw.word;
  if (!w.started) {
    const Emitted e =
        emit_word<S>(s, at, reinterpret_cast<const unsigned char*>(w.text.data()), w.text.size());
    w.text.clear();
    return e;
  }
  const bool matched = w.matched;
  return {settle_word<S>(s, at, true), matched};
}

// The first byte in [p, end) that ends a word, or end. Reads up to a vector
// and a byte past `end`; *end must not be an LF.
template <class S>
const unsigned char* word_end(const unsigned char* p, const unsigned char* end) {
  using V = typename S::V;
  for (; p < end; p += S::kWidth) {
    const V v = S::load(p);
    V breaks = S::either(S::eq(v, '\n'), S::eq(v, '*'));
    breaks = S::either(breaks, S::either(S::eq(v, '&'), S::eq(v, '"')));
    breaks = S::either(breaks, S::either(S::eq(v, '\''), S::eq(v, ' ')));
    breaks = S::either(breaks, S::eq(v, '\t'));
    // The CR of a CR LF pair: text mode never delivers it.
    breaks = S::either(breaks, S::both(S::eq(v, '\r'), S::eq(S::load(p + 1), '\n')));
    const std::uint64_t m = S::bits(breaks);
    if (m != 0) {
      const unsigned char* e = p + lowest_bit(m);
      return e < end ? e : end;
    }
  }
  return end;
}

// Notes at `o` in the sink's buffer the bits of bytes written there (see
// LineFacts). The bytes of a fill of the buffer come in order, so nothing
// is noted yet after them: the second word is stored whole.
inline void note_bits(LineFacts::Word* words, std::size_t o, std::uint64_t goes_on,
                      std::uint64_t plain) {
  LineFacts::Word* w = words + (o >> 6);
  const unsigned sh = o & 63;
  const unsigned back = 63 - sh;
  w[0].goes_on |= goes_on << sh;
  w[0].plain |= plain << sh;
  w[1].goes_on = (goes_on >> 1) >> back;
  w[1].plain = (plain >> 1) >> back;
}

// What a window knows of its bytes `upto`, for note_bits: every byte but a
// line end inside quoted text is known.
struct WindowFacts {
  std::uint64_t goes_on;
  std::uint64_t plain;
};

inline WindowFacts window_facts(const Masks& m, std::uint64_t nonplain, std::uint64_t upto) {
  // breaks are line ends, marks, blanks and pair CRs; the marks are apart.
  const std::uint64_t spaces = m.breaks & ~m.marks;
  const std::uint64_t known = upto & ~(m.line_ends & nonplain);
  return {known & ~m.line_ends, known & (m.line_ends | (~nonplain & ~spaces))};
}

// Scans the raw text [p, end); every position in it has kPad readable bytes
// after it and one before it. The state that changes as the text goes by is
// kept in locals and stored back at the end; the line counts are shown on
// the console once the range is done. With `kFacts`, what each window knows
// of its lines goes to the sink's LineFacts as well.
template <class S, bool kFacts>
void scan_range_noting(const Scanner& s, const unsigned char* p, const unsigned char* const end) {
  Rewrite& rw = s.rw;
  const Out& out = s.out;
  unsigned char* at = out.staged ? out.base : out.sink->data + out.sink->size;
  std::uint64_t lines = 0;
  std::uint64_t comment_lines = rw.counters.comment_lines;
  std::uint64_t words = rw.counters.words_analysed;
  std::uint64_t commands = rw.counters.commands_converted;
  std::uint64_t state = scan::state_of(rw.state) * 8;
  bool line_marked = rw.line_marked;
  bool word_pending = rw.state.word_pending != 0;
  // A word's keyword test may read up to three bytes past the window, and
  // a test with no word left the four after it. `classify` writes only the
  // window's own bytes, so those stay zero, which is what makes a test with
  // no word left match nothing.
  alignas(32) unsigned char code_bytes[kWindow + 32] = {};
  const bool commands_upper = s.cases.commands_upper;
  const bool functions_upper = s.cases.functions_upper;
  // The facts' buffer, which stays put while the sink's does.
  LineFacts::Word* const noted = kFacts ? out.sink->facts->words.data() : nullptr;

  if (word_pending) {
    // A word begun in an earlier range: gather up to its end.
    const unsigned char* e = word_end<S>(p, end);
    at = hold_word<S>(s, at, p, static_cast<std::size_t>(e - p));
    p = e;
    if (e != end) {
      const Emitted w = finish_word<S>(s, at);
      at = w.at;
      ++words;
      commands += w.matched;
      word_pending = false;
    }
  }

  // One window; false when the range ends in a word cut short. Full windows
  // (all but the last of a range) are built without the bounds.
  const auto window = [&](auto full) -> bool {
    constexpr bool kFull = decltype(full)::value;
    at = room(out, at);
    const auto left = static_cast<std::size_t>(end - p);
    const unsigned limit = kFull ? unsigned{kWindow} : static_cast<unsigned>(left);
    const std::uint64_t valid = kFull ? ~std::uint64_t{0} : bits_below_or_all(limit);
    const Masks m = classify<S>(p, code_bytes);
    const std::uint64_t line_ends = m.line_ends & valid;

    // A line end changes the state only after a '*' or '&' on its line
    // (which may have opened a comment or seen the first '&'). Adding each
    // such byte to the bits that are no line end carries it to the line's
    // end; the carry out says the last line is marked so far.
    std::uint64_t marked_ends;
    const bool carry =
        S::add_with_carry(line_marked, ~line_ends, m.comment_marks & valid, marked_ends);
    const std::uint64_t events = (m.marks & valid) | (marked_ends & line_ends);

    // The walk over the events, in order: each looks up its next state and
    // whether it enters or leaves plain text. Only the walk's own loop
    // branches, and from one state to the next is a shift and a mask.
    const std::uint64_t nonplain_before = state >= 16 ? ~std::uint64_t{0} : 0;
    std::uint64_t toggles = 0;
    for (std::uint64_t rest = events; rest != 0; rest &= rest - 1) {
      const unsigned e = lowest_bit(rest);
      const std::uint64_t step = scan::kTransition[p[e]] >> state;
      toggles |= (step & 1) << e;
      state = step & 0x38;
    }
    // A byte between events is in plain text when the toggles before it
    // leave the window's first state, or flip it back.
    const std::uint64_t nonplain = S::prefix_xor(toggles) ^ nonplain_before;

    // The words: plain bytes that end no word. One that reaches the end of
    // the window may run on; the next window starts with it.
    std::uint64_t word_bytes = ~nonplain & ~m.breaks & valid;
    const std::uint64_t others = ~word_bytes & valid;
    if (others == 0) [[unlikely]] {
      // One word fills the window: it is written on its own.
      const unsigned char* e = word_end<S>(p + limit, end);
      if (e == end) {
        // Cut by the end of the range: the next one completes it.
        at = hold_word<S>(s, at, p, left);
        word_pending = true;
        return false;
      }
      const Emitted w = emit_word<S>(s, at, p, static_cast<std::size_t>(e - p));
      at = w.at;
      ++words;
      commands += w.matched;
      p = e;
      return true;
    }
    // A word that reaches the end of the window is left to the next one; its
    // run holds no event and no line end, so the walk and the carry above
    // are already right for the shorter window. Chosen without a branch, as
    // it goes either way at random.
    const unsigned runs_on = static_cast<unsigned>(word_bytes >> (limit - 1)) & 1;
    const unsigned length = limit + ((highest_bit(others) + 1 - limit) & (0u - runs_on));
    const std::uint64_t upto = bits_below_or_all(length);
    word_bytes &= upto;
    line_marked = carry;

    // Only a word that begins with a letter, '(' or '.' can match a key at
    // all; about a third of the words in a program (operators, numbers) are
    // spared the test.
    const std::uint64_t starts = word_bytes & ~(word_bytes << 1);
    const std::uint64_t matched_starts = match_keys<S>(starts & m.key_firsts, code_bytes);
    // Counted per window, not per word: a running sum would chain the words.
    words += count_bits(starts);
    commands += count_bits(matched_starts);

    // Each counted open parenthesis (one after its word's first byte) ends a
    // function name that runs from the word's start; together the names of
    // a word are everything in front of its last one.
    const std::uint64_t function_bytes =
        function_names<S>(word_bytes, m.parens & word_bytes & ~starts);
    const std::uint64_t function_starts = starts & function_bytes;
    // A matched word without a counted '(' takes the commands case: its
    // start bit added to its bits carries through them, and what is cleared
    // is the word. No word reaches bit 63 (see the cut), so nothing carries
    // out.
    const std::uint64_t command_starts = matched_starts & ~function_starts;
    const std::uint64_t command_bytes = word_bytes & ~(word_bytes + command_starts);
    const std::uint64_t flips = (command_bytes & (commands_upper ? m.lower : m.upper)) |
                                (function_bytes & (functions_upper ? m.lower : m.upper));

    // Out it goes. A CR LF pair is written as it stands; an LF on its own
    // gets its CR in front.
    const std::uint64_t lone =
        line_ends & ~((m.pair_crs << 1) | std::uint64_t{p[-1] == '\r'}) & upto;
    [[maybe_unused]] WindowFacts facts{};
    if constexpr (kFacts) facts = window_facts(m, nonplain, upto);
    if (lone == 0) [[likely]] {
      if constexpr (kFacts) {
        note_bits(noted, static_cast<std::size_t>(at - out.base), facts.goes_on, facts.plain);
      }
      at = put_piece<S>(at, p, length, flips);
    } else {
      unsigned from = 0;
      for (std::uint64_t rest = lone; rest != 0; rest &= rest - 1) {
        const unsigned e = lowest_bit(rest);
        if constexpr (kFacts) {
          // The bytes up to the LF where they go, then the CR put in front
          // of it, which belongs to the line end.
          const std::uint64_t part = bits_below(e - from);
          const auto o = static_cast<std::size_t>(at - out.base);
          note_bits(noted, o, (facts.goes_on >> from) & part, (facts.plain >> from) & part);
          note_bits(noted, o + (e - from), 1, 0);
        }
        at = put_piece<S>(at, p + from, e - from, flips >> from);
        *at++ = '\r';
        from = e;
      }
      if constexpr (kFacts) {
        note_bits(noted, static_cast<std::size_t>(at - out.base), facts.goes_on >> from,
                  facts.plain >> from);
      }
      at = put_piece<S>(at, p + from, length - from, flips >> from);
    }
    lines += count_bits(line_ends & upto);
    comment_lines += count_bits(toggles & line_ends & upto);
    p += length;
    return true;
  };
  bool more = true;
  while (more && end - p >= static_cast<std::ptrdiff_t>(kWindow)) {
    more = window(std::true_type{});
  }
  while (more && p < end) more = window(std::false_type{});

  if (out.staged) {
    scan::flush(out, at);
  } else {
    out.sink->size = static_cast<std::size_t>(at - out.sink->data);
  }
  rw.counters.comment_lines = comment_lines;
  rw.counters.words_analysed = words;
  rw.counters.commands_converted = commands;
  rw.line_marked = line_marked;
  const auto mode = static_cast<unsigned>(state >> 4);
  rw.state.in_comment = mode == scan::kComment;
  rw.state.in_double_quotes = mode == scan::kDoubleQuoted;
  rw.state.in_single_quotes = mode == scan::kSingleQuoted;
  rw.state.ampersand_seen = (state >> 3) & 1;
  rw.state.word_pending = word_pending;
  scan::count_lines(rw, lines);
}

// The scan of a range, noting what it knows of its lines where the sink asks
// for it and the output goes straight into the sink's buffer.
template <class S>
void scan_range(const Scanner& s, const unsigned char* p, const unsigned char* const end) {
  const ByteSink& sink = *s.out.sink;
  if (sink.facts != nullptr && !s.out.staged && sink.facts->base == sink.data) [[unlikely]] {
    scan_range_noting<S, true>(s, p, end);
  } else {
    scan_range_noting<S, false>(s, p, end);
  }
}

// The safe reading's window of lines, written once for every version of the
// fast scanner: each includes this file inside its own namespace after
// window_scan.h, over the same wrapper `S` (see there); safe_words.h must be
// included first.
//
// Every line that ends in the window is read at once from its masks, when it
// is a fresh statement of the common kind. The strings and comments come
// from one walk over the few bytes that open or close them, the first byte
// and the first word of each line from a carry, the words' keyword tests and
// function names from their bits, and the window is written in a few stores.
// Only a line whose first word is a command word that steers the statement
// rules has its words decided one by one, by the scanner. A line of another
// kind ends the run of lines taken: the scanner's line path or its per-byte
// reading has it.

// The bytes of the 64 at `p` that the safe reading's line path looks at.
// Beside them, each byte's key symbol in `symbols`, as `classify` gives it:
// 0 for each byte that can end a word in code (a blank, '*', '&', a quote,
// CR, LF, and the first '/' of "//"), so a word's first four symbols are its
// key index without its length.
template <class S>
inline void safe_masks(const unsigned char* p, scan::SafeMasks& m, unsigned char* symbols) {
  using V = typename S::V;
  scan::SafeMasks w{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::uint64_t letter_bits = 0;
  std::uint64_t case_bits = 0;
  for (unsigned k = 0; k < scan::kWindow / S::kWidth; ++k) {
    const std::size_t at = std::size_t{S::kWidth} * k;
    const V v = S::load(p + at);
    const V tabs = S::eq(v, '\t');
    const V slashes = S::eq(v, '/');
    const V hard = S::either(S::eq(v, '['), S::either(S::eq(v, ';'), S::eq(v, 0x1A)));
    const unsigned shift = S::kWidth * k;
    const V lf = S::eq(v, '\n');
    const V blanks = S::either(S::eq(v, ' '), tabs);
    const V double_quotes = S::eq(v, '"');
    const V single_quotes = S::eq(v, '\'');
    const V stars = S::eq(v, '*');
    const V ampersands = S::eq(v, '&');
    const V crs = S::eq(v, '\r');
    w.line_ends |= S::bits(lf) << shift;
    w.tabs |= S::bits(tabs) << shift;
    w.parens |= S::bits(S::eq(v, '(')) << shift;
    w.blanks |= S::bits(blanks) << shift;
    w.double_quotes |= S::bits(double_quotes) << shift;
    w.single_quotes |= S::bits(single_quotes) << shift;
    w.stars |= S::bits(stars) << shift;
    w.ampersands |= S::bits(ampersands) << shift;
    w.slashes |= S::bits(slashes) << shift;
    w.hard |= S::bits(hard) << shift;
    w.crs |= S::bits(crs) << shift;
    w.heads |= S::bits(S::either(S::eq(v, '#'), S::eq(v, '!'))) << shift;
    const V folded = S::either(v, S::splat(0x20));
    w.tees |= S::bits(S::eq(folded, 't')) << shift;
    w.oes |= S::bits(S::eq(folded, 'o')) << shift;
    const V letters = S::letters(v);
    const V parens = S::eq(v, '(');
    const V dots = S::eq(v, '.');
    letter_bits |= S::bits(letters) << shift;
    case_bits |= S::case_bits(v) << shift;
    V symbol = S::select(letters, S::both(v, S::splat(0x1F)), S::splat(31));
    symbol = S::select(parens, S::splat(27), symbol);
    symbol = S::select(dots, S::splat(28), symbol);
    const V ends = S::either(
        S::either(S::either(lf, crs), S::either(blanks, stars)),
        S::either(S::either(ampersands, double_quotes),
                  S::either(single_quotes, S::both(slashes, S::eq(S::load(p + at + 1), '/')))));
    S::store(symbols + at, S::but_not(symbol, ends));
  }
  // A letter's case bit is set in lower case.
  w.lower = letter_bits & case_bits;
  w.upper = letter_bits & ~case_bits;
  m = w;
}

// Writes the 64 bytes at `src` to `o` with the letters marked in `flips`
// changed in case and the tabs marked in `tabs` made spaces (0x09 ^ 0x29).
template <class S>
inline void safe_put(unsigned char* o, const unsigned char* src, std::uint64_t flips, std::uint64_t tabs) {
  using V = typename S::V;
  for (unsigned k = 0; k < scan::kWindow; k += S::kWidth) {
    const V v = S::load(src + k);
    const V spaces = S::both(S::eq(S::flips(tabs >> k), 0x20), S::splat(0x29));
    S::store(o + k, S::flip(v, S::flip(S::flips(flips >> k), spaces)));
  }
}

// The modes of a window's walk, each times 8 as the walk keeps it, and for
// each byte that opens or ends a string or a comment, one byte per mode: the
// next mode, and in bit 0 whether the byte leaves or enters code.
inline constexpr unsigned kWalkCode = 0;
inline constexpr unsigned kWalkDouble = 1;
inline constexpr unsigned kWalkSingle = 2;
inline constexpr unsigned kWalkComment = 3;

constexpr unsigned walk_next(unsigned mode, unsigned char c) {
  if (c == '\n') return kWalkCode;
  switch (mode) {
    case kWalkCode:
      return c == '"' ? kWalkDouble : c == '\'' ? kWalkSingle : kWalkComment;
    case kWalkDouble:
      return c == '"' ? kWalkCode : mode;
    case kWalkSingle:
      return c == '\'' ? kWalkCode : mode;
    default:
      return mode;
  }
}

// Only the bytes the walk visits matter: quotes, the first byte of "&&" and
// "//", a '*' first on its line, and the LF.
inline constexpr std::array<std::uint32_t, 256> kWalk = [] {
  std::array<std::uint32_t, 256> t{};
  for (unsigned char c : {'"', '\'', '&', '/', '*', '\n'}) {
    for (unsigned mode = 0; mode < 4; ++mode) {
      const unsigned next = walk_next(mode, c);
      const unsigned toggles = (mode == kWalkCode) != (next == kWalkCode) ? 1 : 0;
      t[c] |= (next * 8 | toggles) << (8 * mode);
    }
  }
  return t;
}();

// The start of the line that holds bit `at`, from the window's line starts.
inline unsigned safe_line_start(std::uint64_t line_starts, unsigned at) {
  return scan::highest_bit(line_starts & scan::bits_below_or_all(at + 1));
}

// Bits from..63, for from < 64.
constexpr std::uint64_t safe_bits_from(unsigned from) { return ~std::uint64_t{0} << from; }

// The symbol code of the first four bytes of the word at `b` of `len`
// bytes (fewer if it is shorter), for the keyword test.
inline std::uint32_t safe_word_key(const unsigned char* symbols, unsigned b, unsigned len) {
  return scan::load_le32(symbols + b) & kCodeMask[len < 4 ? len : 4];
}

// The bytes of the word at `b` of `len` bytes that are function names: those
// in front of its last counted '(' (one after its first byte), if any.
inline std::uint64_t safe_function_bytes(std::uint64_t counted_parens, unsigned b,
                                         unsigned len) {
  const std::uint64_t bits = scan::bits_below(len) << b;
  return bits & scan::bits_below(scan::highest_bit((counted_parens & bits) | (std::uint64_t{1} << b)));
}

// Takes the lines from `start`, a fresh statement's start, window after
// window. A window runs to just past its last blank or line end (no word,
// "&&", "//", "/*" or CR LF runs over either), so it moves on about as far
// as the default reading's do; what is known of the line it ends in (the
// walk's mode, whether its first byte and first word have come, whether its
// last word is TO) is carried to the next. A line is written past the end
// of what the sink holds and counted only once its line end shows it is of
// the common kind; a line found to be of another kind is given back whole,
// from its start, and a line whose first word steers the statement rules
// starts a window of its own, so that the rules see all of its words at
// once.
template <class S>
scan::SafeTake safe_lines(scan::SafeLines& run, const unsigned char* const start,
                          std::size_t avail) {
  using scan::bits_below;
  using scan::bits_below_or_all;
  using scan::count_bits;
  using scan::highest_bit;
  using scan::lowest_bit;
  using scan::SafeNext;
  ByteSink& sink = *run.sink;
  const unsigned char* p = start;
  // The start of the line that `p` is in, and its output so far: from
  // `base` to `at`, in the sink past what it holds, or in the spare buffer
  // when the sink has no room.
  const unsigned char* line = start;
  bool staged = false;
  unsigned char* base = sink.data + sink.size;
  unsigned char* at = base;
  // What is known of that line's bytes before `p`.
  unsigned mode = kWalkCode * 8;
  bool byte_open = true;  // no byte but blanks yet
  bool word_open = true;  // no word yet
  bool after_to = false;  // its last word is TO
  bool held_rules = false;    // its first word steers the statement rules
  bool rules_string = false;  // and a string came after its last word
  std::uint64_t held_words = 0;
  std::uint64_t held_commands = 0;
  std::uint64_t held_comments = 0;
  // Gives the line back from its start, with the statement rules as they
  // were before it.
  const auto from_line = [&](SafeNext next) {
    if (held_rules) run.rules_line(run.host, p, 0, 0, 0, scan::kRulesEnds);
    return scan::SafeTake{static_cast<std::size_t>(line - start), next};
  };
  // The four past the window are read by the keyword test of a short word
  // at its end, and cut off.
  alignas(32) unsigned char symbols[scan::kWindow + 4] = {};
  for (;;) {
    if (avail - static_cast<std::size_t>(p - start) < 2 * scan::kWindow) {
      return from_line(SafeNext::window);
    }
    if (static_cast<std::size_t>(p - line) > scan::kSafeLongLine) return from_line(SafeNext::line);
    const bool fresh = p == line;
    if (!staged) {
      if (static_cast<std::size_t>(sink.data + sink.capacity - at) < scan::kSafeLineRoom) {
        if (fresh) {
          sink_drain(sink);
          base = at = sink.data + sink.size;
        }
        if (static_cast<std::size_t>(sink.data + sink.capacity - at) < scan::kSafeLineRoom) {
          const auto held = static_cast<std::size_t>(at - base);
          std::memmove(run.spare, base, held);
          base = run.spare;
          at = base + held;
          staged = true;
        }
      }
    } else if (fresh) {
      // Nothing held: back into the sink once it has room.
      if (sink.capacity - sink.size < scan::kSafeSpareRoom) sink_drain(sink);
      if (sink.capacity - sink.size >= scan::kSafeSpareRoom) {
        staged = false;
        base = at = sink.data + sink.size;
      }
    }

    scan::SafeMasks m;
    safe_masks<S>(p, m, symbols);
    const std::uint64_t lf = m.line_ends;
    const std::uint64_t cuts = m.blanks | lf;
    // Sixty-four bytes without a blank or a line end: the line path's.
    if (cuts == 0) return from_line(SafeNext::line);
    std::uint64_t cover = bits_below_or_all(highest_bit(cuts) + 1);
    // The lines that start here; a line begun before the window is
    // `line`, and bit 0 carries what is known of it.
    const std::uint64_t line_starts = ((lf << 1) | (fresh ? 1 : 0)) & cover;
    const auto in_held_line = [&](unsigned b) {
      return (line_starts & bits_below_or_all(b + 1)) == 0;
    };
    const auto start_of = [&](unsigned b) {
      const std::uint64_t before = line_starts & bits_below_or_all(b + 1);
      return before == 0 ? 0u : highest_bit(before);
    };
    SafeNext next = SafeNext::window;
    // The first byte of each line, past its blanks: a carry from its start.
    const std::uint64_t blanks = m.blanks & cover;
    const std::uint64_t first_bytes =
        (blanks + (line_starts | (byte_open ? 1 : 0))) & ~blanks & cover;
    // The lines from the first that the per-byte reading must have: a CR
    // not before an LF, '[', ';', a Ctrl-Z, "/*", or '#' or '!' first.
    const std::uint64_t crlf_crs = m.crs & (lf >> 1);
    const std::uint64_t refused =
        ((m.crs & ~crlf_crs) | m.hard | (m.slashes & (m.stars >> 1)) | (m.heads & first_bytes)) &
        cover;
    if (refused != 0) {
      const unsigned r = lowest_bit(refused);
      if (in_held_line(r)) return from_line(SafeNext::bytes);
      cover &= bits_below(start_of(r));
      next = SafeNext::bytes;
    }

    // Strings and comments, in the order they open: a '*' first on its
    // line, "&&" or "//" outside a string; each ends at its line end.
    const std::uint64_t quotes = m.double_quotes | m.single_quotes;
    const std::uint64_t opens = (m.ampersands & (m.ampersands >> 1)) |
                                (m.slashes & (m.slashes >> 1)) | (m.stars & first_bytes);
    std::uint64_t toggles = 0;
    // Most strings hold no quote of the other kind and close on their own
    // lines, and most comments hold no quote and start outside a string.
    // Then each quote opens or closes a string, which the running parity of
    // each kind shows, and a line's first comment mark opens a comment that
    // its line end closes, which a carry from the marks to the line ends
    // shows: no walk. (Adding a line's marks to the bits that are no line
    // end clears the bits from its first mark to its end, but for the later
    // marks, and sets the line end.) A string or comment the window begins
    // in is carried in.
    const unsigned mode_in = mode;
    const std::uint64_t outside_before = 0 - std::uint64_t{mode_in != kWalkCode * 8};
    const std::uint64_t doubles = m.double_quotes & cover;
    const std::uint64_t singles = m.single_quotes & cover;
    const std::uint64_t in_doubles =
        S::prefix_xor(doubles) ^ (0 - std::uint64_t{mode_in == kWalkDouble * 8});
    const std::uint64_t in_singles =
        S::prefix_xor(singles) ^ (0 - std::uint64_t{mode_in == kWalkSingle * 8});
    const std::uint64_t comment_marks = opens & cover;
    std::uint64_t comment_carry;
    S::add_with_carry(mode_in == kWalkComment * 8, ~lf, comment_marks, comment_carry);
    const std::uint64_t comment_ends = comment_carry & lf & cover;
    const std::uint64_t comment_spans = (comment_carry ^ ~lf) & ~lf;
    const std::uint64_t last = highest_bit(cover | 1);  // the window's last byte
    // (A mark inside a string has the string's closing quote after it, or
    // the string is still open where the window ends.)
    if ((((doubles | singles) & comment_spans) | (doubles & in_singles) | (singles & in_doubles) |
         ((in_doubles | in_singles) & (lf | comment_marks) & cover)) == 0) {
      const std::uint64_t first_marks = (comment_carry ^ ~lf) & comment_marks;
      toggles = doubles | singles | first_marks | comment_ends;
      const std::uint64_t outside_at_last = (S::prefix_xor(toggles) ^ outside_before) >> last;
      // The mode where the window ends, without a branch: no string of one
      // kind is open inside one of the other here.
      const auto in_double = static_cast<unsigned>(in_doubles >> last) & 1;
      const auto in_single = static_cast<unsigned>(in_singles >> last) & 1;
      static_assert(kWalkComment - kWalkDouble == 2 && kWalkComment - kWalkSingle == 1);
      mode = (static_cast<unsigned>(outside_at_last) & 1) *
             (kWalkComment - 2 * in_double - in_single) * 8;
    } else {
      // The walk. An LF matters only on a line that opened something: the
      // carry above gives the ends of those lines.
      const std::uint64_t marks = (quotes | opens) & cover;
      std::uint64_t marked;
      S::add_with_carry(mode_in != kWalkCode * 8, ~lf, marks, marked);
      for (std::uint64_t rest = (marks | (marked & lf)) & cover; rest != 0; rest &= rest - 1) {
        const unsigned e = lowest_bit(rest);
        const std::uint32_t step = kWalk[p[e]] >> mode;
        toggles |= std::uint64_t{step & 1} << e;
        mode = step & 0x18;
      }
    }
    // Outside code: from each byte that leaves it to the one that comes
    // back (a closing quote counts as code, but is no word byte).
    const std::uint64_t outside = (S::prefix_xor(toggles) ^ outside_before) & cover;
    std::uint64_t words =
        cover & ~outside & ~(blanks | m.stars | m.ampersands | quotes | lf | crlf_crs);
    std::uint64_t starts = words & ~(words << 1);
    // The first word of each line: the carry from the line's start over
    // what starts no word stops at it (or at the line's end).
    const std::uint64_t first_words =
        ((cover & ~starts & ~lf) + (line_starts | (word_open ? 1 : 0))) & starts;

    // The keyword test of every word from its first four symbols. The bytes
    // in front of a word's last '(' after its first byte are function names.
    const std::uint64_t counted_parens = m.parens & words & ~starts;
    // The number of words varies at random, so the first six tests are made
    // whatever it is (as the default reading's are): with no word left, a
    // test reads the zeros past the window, which match nothing.
    std::uint64_t matched = 0;
    const auto key_test = [&](std::uint64_t rest) {
      const unsigned b = lowest_bit(rest);  // 64 when none is left
      const std::uint32_t key = scan::load_le32(symbols + b);
      matched |= std::uint64_t{keyword_index_matches(S::key_index(key))} << (b & 63);
      return rest & (rest - 1);
    };
    if (starts != 0) {
      std::uint64_t rest = starts;
      for (int i = 0; i < 6; ++i) rest = key_test(rest);
      while (rest != 0) rest = key_test(rest);
    }
    std::uint64_t function_bytes = function_names<S>(words, counted_parens);

    // The first words that may steer the rules or make the line another
    // kind: the first three tested whatever the count, as above.
    std::uint64_t steers = 0;
    const auto steer_test = [&](std::uint64_t rest) {
      const unsigned b = lowest_bit(rest) & 63;
      const unsigned len = lowest_bit(~(words >> b));
      steers |= (std::uint64_t{safe_words::may_steer(safe_word_key(symbols, b, len))} << b) & rest;
      return rest & (rest - 1);
    };
    if (first_words != 0) {
      std::uint64_t rest = first_words;
      for (int i = 0; i < 3; ++i) rest = steer_test(rest);
      while (rest != 0) rest = steer_test(rest);
    }

    // A NOTE, RUN or TEXT first on its line makes the rest of it another
    // kind; a command word first makes the statement rules decide each word,
    // window by window.
    std::uint64_t rule_lines = 0;
    const std::uint64_t held_part =
        fresh ? 0 : bits_below_or_all(lowest_bit(lf | (std::uint64_t{1} << 63)) + 1) & cover;
    if (held_rules) rule_lines = held_part;
    for (std::uint64_t rest = steers; rest != 0; rest &= rest - 1) {
      const unsigned b = lowest_bit(rest);
      const unsigned len = lowest_bit(~(words >> b));
      const std::string_view word(reinterpret_cast<const char*>(p + b), len);
      if (((first_bytes >> b) & 1) != 0 &&
          ((len == 4 && (safe_words::spells(word, "NOTE") || safe_words::spells(word, "TEXT"))) ||
           (len == 3 && safe_words::spells(word, "RUN")))) {
        if (in_held_line(b)) return from_line(SafeNext::bytes);
        cover &= bits_below(start_of(b));
        next = SafeNext::bytes;
        break;
      }
      if (safe_words::command_of(word) != safe_words::Cmd::none) {
        const std::uint64_t ends_after = lf & cover & safe_bits_from(b);
        const std::uint64_t to_end =
            ends_after == 0 ? cover : bits_below_or_all(lowest_bit(ends_after) + 1);
        rule_lines |= to_end & safe_bits_from(start_of(b));
      }
    }
    words &= cover;
    starts &= cover;
    matched &= cover;
    function_bytes &= cover;

    // Outside the statement rules only TO FILE opens a slot: that line is
    // the line path's. A TO is a word of two bytes, each that letter in
    // either case; FILE is four symbols and no word byte after them.
    const auto spells_file = [&](unsigned b) {
      return scan::load_le32(symbols + b) == safe_words::symbol_code("FILE") &&
             ((words >> b >> 4) & 1) == 0;
    };
    const std::uint64_t tos = starts & m.tees & (m.oes >> 1) & ~(words >> 2);
    if (after_to && !held_rules && starts != 0 && in_held_line(lowest_bit(starts)) &&
        spells_file(lowest_bit(starts))) {
      return from_line(SafeNext::line);  // after the TO a window before
    }
    // The word after each TO on its line: a carry from the TO's end over
    // what starts no word stops there (or at the line end). A TO that is the
    // window's last word carries out and is carried in `after_to`. Most
    // windows have one such word at most, tested without a loop.
    const std::uint64_t after_tos =
        ((~starts & ~lf) + (tos << 2)) & starts & ~rule_lines;
    const unsigned f0 = lowest_bit(after_tos) & 63;
    if ((after_tos & (after_tos - 1)) != 0 || (after_tos != 0 && spells_file(f0))) {
      for (std::uint64_t rest = after_tos; rest != 0; rest &= rest - 1) {
        const unsigned f = lowest_bit(rest);
        if (!spells_file(f)) continue;
        if (in_held_line(f)) return from_line(SafeNext::line);
        cover &= bits_below(start_of(f));
        next = SafeNext::line;
        words &= cover;
        starts &= cover;
        break;
      }
    }
    rule_lines &= cover;
    std::uint64_t kept = 0;
    // Each part of a line the rules decide: from its start, or the window's,
    // to its end, or the window's.
    for (std::uint64_t rest = rule_lines & (line_starts | 1); rest != 0; rest &= rest - 1) {
      const unsigned b = lowest_bit(rest);
      const std::uint64_t ends_after = lf & cover & safe_bits_from(b);
      const std::uint64_t one =
          (ends_after == 0 ? cover : bits_below_or_all(lowest_bit(ends_after) + 1)) &
          safe_bits_from(b);
      unsigned how = ends_after != 0 ? scan::kRulesEnds : 0;
      std::uint64_t decided = starts & one;
      if (b == 0 && held_rules) {
        how |= scan::kRulesGoesOn | (rules_string ? scan::kRulesStringBefore : 0);
      } else if (how == scan::kRulesEnds &&
                 ((decided & (decided - 1)) & (matched | function_bytes)) == 0) {
        // A whole line whose words after the first would keep their case
        // anyway: what the rules keep changes nothing but their state,
        // which the line's end sets afresh.
        decided = 0;
      }
      kept |= run.rules_line(run.host, p, decided, words & one, outside & one, how);
    }

    if (cover != 0) {
      const unsigned size = highest_bit(cover) + 1;
      const std::uint64_t written_matched = matched & ~kept & cover;
      const std::uint64_t command_starts = written_matched & ~(starts & function_bytes);
      const std::uint64_t command_bytes = words & ~(words + command_starts);
      const std::uint64_t flips =
          ((command_bytes & (run.commands_upper ? m.lower : m.upper)) |
           (function_bytes & ~kept & (run.functions_upper ? m.lower : m.upper))) &
          cover;
      const std::uint64_t tabs = run.only_case ? 0 : m.tabs & cover & ~outside;
      const std::uint64_t ends = lf & cover;
      const std::uint64_t lone = run.only_case ? 0 : ends & ~(crlf_crs << 1);
      const std::uint64_t comments = toggles & opens & cover;

      unsigned char* const o = at;
      unsigned from = 0;
      for (std::uint64_t rest = lone; rest != 0; rest &= rest - 1) {
        // An LF on its own gets its CR in front.
        const unsigned e = lowest_bit(rest);
        safe_put<S>(at, p + from, flips >> from, tabs >> from);
        at += e - from;
        *at++ = '\r';
        from = e;
      }
      safe_put<S>(at, p + from, flips >> from, tabs >> from);
      at += size - from;

      // The lines that end here are done: written and counted.
      std::uint64_t tail = cover;
      if (ends != 0) {
        const unsigned e = highest_bit(ends);
        const std::uint64_t done = bits_below_or_all(e + 1);
        tail = cover & ~done;
        unsigned char* const end = o + e + 1 + count_bits(lone);
        if (staged) {
          sink_write(sink, base, static_cast<std::size_t>(end - base));
          const auto held = static_cast<std::size_t>(at - end);
          std::memmove(base, end, held);
          at = base + held;
        } else {
          sink.size = static_cast<std::size_t>(end - sink.data);
          base = end;
        }
        run.lines += count_bits(ends);
        run.comment_lines += held_comments + count_bits(comments & done);
        run.words += held_words + count_bits(starts & done);
        run.commands += held_commands + count_bits(written_matched & done);
        line = p + e + 1;
        byte_open = word_open = true;
        after_to = false;
        held_rules = rules_string = false;
        held_words = held_commands = held_comments = 0;
      }
      // What the line the window ends in holds so far, without a branch (an
      // empty tail changes nothing).
      held_comments += count_bits(comments & tail);
      held_words += count_bits(starts & tail);
      held_commands += count_bits(written_matched & tail);
      byte_open = byte_open && (tail & ~blanks) == 0;
      const std::uint64_t tail_starts = starts & tail;
      // The last word's TO bit, or as before when there is no word.
      const unsigned to = static_cast<unsigned>(tos >> highest_bit(tail_starts | 1)) & 1;
      const unsigned has = tail_starts != 0 ? 1 : 0;
      after_to = ((to & has) | (unsigned{after_to} & (has ^ 1))) != 0;
      word_open = word_open && tail_starts == 0;
      if ((rule_lines & tail) != 0) {
        // A line the rules decide goes on: was there a string after its
        // last word?
        std::uint64_t after = tail;
        if (tail_starts != 0) {
          const unsigned last_word = highest_bit(tail_starts);
          after = tail & ~bits_below_or_all(last_word + lowest_bit(~(words >> last_word)));
          rules_string = false;
        }
        rules_string = rules_string || (outside & after) != 0;
        held_rules = true;
      }
      mode &= 0 - unsigned{tail != 0};
      p += size;
    }
    if (next != SafeNext::window) return from_line(next);
  }
}

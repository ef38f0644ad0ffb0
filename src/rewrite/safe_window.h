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
  scan::SafeMasks w{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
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

// The longest line taken window by window; a longer one is the scanner's.
inline constexpr std::size_t kSafeLongLine = 1024;

// The room a long line may need in the output: its bytes, the CR of a lone
// LF, and the stores past them.
inline constexpr std::size_t kSafeLongRoom = kSafeLongLine + 2 * scan::kWindow + 2;

// Takes the line at `p`, a fresh statement's start, that runs past its first
// window, when it is a plain line that no first word steers and that holds
// no TO FILE: window after window, each cut just past its last blank (no
// word, pair of bytes or CR LF runs over a blank), the walk's mode carried
// from one to the next. It is written past the end of what the sink holds,
// and counted, only once the whole line is known to be of that kind; gives
// its length with its line end, or 0 when it is not taken. `m` and `symbols`
// are the first window's, and `avail` the bytes readable from `p`.
template <class S>
std::size_t safe_long_line(scan::SafeLines& run, const unsigned char* const p, std::size_t avail,
                           scan::SafeMasks m, unsigned char* symbols) {
  using scan::bits_below;
  using scan::bits_below_or_all;
  using scan::count_bits;
  using scan::highest_bit;
  using scan::lowest_bit;
  ByteSink& sink = *run.sink;
  if (sink.capacity - sink.size < kSafeLongRoom) sink_drain(sink);
  if (sink.capacity - sink.size < kSafeLongRoom) return 0;
  unsigned char* at = sink.data + sink.size;
  unsigned mode = 0;
  bool first_byte_seen = false;
  bool first_word_seen = false;
  bool after_to = false;  // the last word so far is TO
  bool comment = false;
  std::uint64_t words_seen = 0;
  std::uint64_t commands = 0;
  std::size_t offset = 0;
  for (bool first_window = true;; first_window = false) {
    const unsigned char* const q = p + offset;
    if (!first_window) {
      if (offset > kSafeLongLine || avail - offset < 2 * scan::kWindow) return 0;
      safe_masks<S>(q, m, symbols);
    }
    const std::uint64_t lf = m.line_ends;
    std::uint64_t cover;
    if (lf != 0) {
      cover = bits_below_or_all(lowest_bit(lf) + 1);
    } else if (m.blanks != 0) {
      cover = bits_below_or_all(highest_bit(m.blanks) + 1);
    } else {
      return 0;
    }
    const std::uint64_t blanks = m.blanks & cover;
    const std::uint64_t line_start = first_byte_seen ? 0 : 1;
    const std::uint64_t first_bytes = (blanks + line_start) & ~blanks & cover;
    first_byte_seen = first_byte_seen || first_bytes != 0;
    const std::uint64_t crlf_crs = m.crs & (lf >> 1);
    if ((((m.crs & ~crlf_crs) | m.hard | (m.slashes & (m.stars >> 1)) | (m.heads & first_bytes)) &
         cover) != 0) {
      return 0;
    }
    const std::uint64_t quotes = m.double_quotes | m.single_quotes;
    const std::uint64_t opens = (m.ampersands & (m.ampersands >> 1)) |
                                (m.slashes & (m.slashes >> 1)) | (m.stars & first_bytes);
    const std::uint64_t outside_before = mode != kWalkCode * 8 ? ~std::uint64_t{0} : 0;
    std::uint64_t toggles = 0;
    for (std::uint64_t rest = (quotes | opens | lf) & cover; rest != 0; rest &= rest - 1) {
      const unsigned e = lowest_bit(rest);
      const std::uint32_t step = kWalk[q[e]] >> mode;
      toggles |= std::uint64_t{step & 1} << e;
      mode = step & 0x18;
    }
    comment = comment || (toggles & opens & cover) != 0;
    const std::uint64_t outside = (S::prefix_xor(toggles) ^ outside_before) & cover;
    const std::uint64_t words =
        cover & ~outside & ~(blanks | m.stars | m.ampersands | quotes | lf | crlf_crs);
    const std::uint64_t starts = words & ~(words << 1);
    const std::uint64_t counted_parens = m.parens & words & ~starts;
    std::uint64_t matched = 0;
    std::uint64_t function_bytes = 0;
    for (std::uint64_t rest = starts; rest != 0; rest &= rest - 1) {
      const unsigned b = lowest_bit(rest);
      const unsigned len = lowest_bit(~(words >> b));
      const std::uint32_t key = safe_word_key(symbols, b, len);
      if (!first_word_seen) {
        first_word_seen = true;
        // A first word that steers the rules, or a NOTE, TEXT or RUN first
        // on the line, is the scanner's.
        if (safe_words::may_steer(key)) {
          const std::string_view word(reinterpret_cast<const char*>(q + b), len);
          if (safe_words::command_of(word) != safe_words::Cmd::none) return 0;
          if (((first_bytes >> b) & 1) != 0 &&
              ((len == 4 && (safe_words::spells(word, "NOTE") ||
                             safe_words::spells(word, "TEXT"))) ||
               (len == 3 && safe_words::spells(word, "RUN")))) {
            return 0;
          }
        }
      }
      // TO FILE opens a slot: that line is the scanner's.
      if (after_to && len == 4 && key == safe_words::symbol_code("FILE")) return 0;
      after_to = len == 2 && kToUpper[q[b]] == 'T' && kToUpper[q[b + 1]] == 'O';
      matched |= std::uint64_t{keyword_index_matches(S::key_index(key))} << b;
      function_bytes |= safe_function_bytes(counted_parens, b, len);
    }
    const std::uint64_t command_starts = matched & ~(starts & function_bytes);
    const std::uint64_t command_bytes = words & ~(words + command_starts);
    const std::uint64_t flips = ((command_bytes & (run.commands_upper ? m.lower : m.upper)) |
                                 (function_bytes & (run.functions_upper ? m.lower : m.upper))) &
                                cover;
    const std::uint64_t tabs = run.only_case ? 0 : m.tabs & cover & ~outside;
    const unsigned size = highest_bit(cover) + 1;
    words_seen += count_bits(starts);
    commands += count_bits(matched);
    if (lf == 0) {
      safe_put<S>(at, q, flips, tabs);
      at += size;
      offset += size;
      continue;
    }
    const unsigned e = size - 1;  // the LF
    if (!run.only_case && ((crlf_crs << 1) >> e & 1) == 0) {
      // An LF on its own gets its CR in front.
      safe_put<S>(at, q, flips, tabs);
      at += e;
      *at++ = '\r';
      *at++ = '\n';
    } else {
      safe_put<S>(at, q, flips, tabs);
      at += size;
    }
    offset += size;
    sink.size = static_cast<std::size_t>(at - sink.data);
    run.lines += 1;
    run.comment_lines += comment ? 1 : 0;
    run.words += words_seen;
    run.commands += commands;
    return offset;
  }
}

template <class S>
scan::SafeTake safe_lines(scan::SafeLines& run, const unsigned char* const start,
                          std::size_t avail) {
  using scan::bits_below;
  using scan::bits_below_or_all;
  using scan::count_bits;
  using scan::highest_bit;
  using scan::lowest_bit;
  using scan::SafeNext;
  const unsigned char* p = start;
  // The four past the window are read by the keyword test of a short word
  // at its end, and cut off.
  alignas(32) unsigned char symbols[scan::kWindow + 4] = {};
  for (;;) {
    if (avail - static_cast<std::size_t>(p - start) < 2 * scan::kWindow) {
      return {static_cast<std::size_t>(p - start), SafeNext::window};
    }
    scan::SafeMasks m;
    safe_masks<S>(p, m, symbols);
    const std::uint64_t lf = m.line_ends;
    if (lf == 0) {
      // A line longer than a window: taken whole here if it is of the
      // common kind, else the scanner's line path has it.
      const std::size_t taken =
          safe_long_line<S>(run, p, avail - static_cast<std::size_t>(p - start), m, symbols);
      if (taken == 0) return {static_cast<std::size_t>(p - start), SafeNext::line};
      p += taken;
      continue;
    }
    // The bytes of the lines that end here, and the start of each.
    std::uint64_t cover = bits_below_or_all(highest_bit(lf) + 1);
    const std::uint64_t line_starts = (1 | (lf << 1)) & cover;
    SafeNext next = SafeNext::window;
    // The first byte of each line, past its blanks: a carry from its start.
    const std::uint64_t blanks = m.blanks & cover;
    const std::uint64_t first_bytes = (blanks + line_starts) & ~blanks & cover;
    // The lines from the first that the per-byte reading must have: a CR
    // not before an LF, '[', ';', a Ctrl-Z, "/*", or '#' or '!' first.
    const std::uint64_t crlf_crs = m.crs & (lf >> 1);
    const std::uint64_t refused =
        ((m.crs & ~crlf_crs) | m.hard | (m.slashes & (m.stars >> 1)) | (m.heads & first_bytes)) &
        cover;
    if (refused != 0) {
      cover &= bits_below(safe_line_start(line_starts, lowest_bit(refused)));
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
    // marks, and sets the line end.)
    const std::uint64_t doubles = m.double_quotes & cover;
    const std::uint64_t singles = m.single_quotes & cover;
    const std::uint64_t in_doubles = S::prefix_xor(doubles);
    const std::uint64_t in_singles = S::prefix_xor(singles);
    const std::uint64_t comment_marks = opens & cover;
    const std::uint64_t comment_carry = ~lf + comment_marks;
    const std::uint64_t comment_ends = comment_carry & lf & cover;
    const std::uint64_t comment_spans = (comment_carry ^ ~lf) & ~lf;
    // (A mark inside a string has the string's closing quote after it.)
    if ((((doubles | singles) & comment_spans) | (doubles & in_singles) | (singles & in_doubles) |
         ((in_doubles | in_singles) & lf & cover)) == 0) {
      const std::uint64_t first_marks = (comment_carry ^ ~lf) & comment_marks;
      toggles = doubles | singles | first_marks | comment_ends;
    } else {
      // The walk. An LF matters only on a line that opened something: the
      // carry above gives the ends of those lines.
      unsigned mode = 0;
      const std::uint64_t marks = (quotes | opens) & cover;
      const std::uint64_t marked_ends = (~lf + marks) & lf;
      for (std::uint64_t rest = (marks | marked_ends) & cover; rest != 0; rest &= rest - 1) {
        const unsigned e = lowest_bit(rest);
        const std::uint32_t step = kWalk[p[e]] >> mode;
        toggles |= std::uint64_t{step & 1} << e;
        mode = step & 0x18;
      }
    }
    // Outside code: from each byte that leaves it to the one that comes
    // back (a closing quote counts as code, but is no word byte).
    const std::uint64_t outside = S::prefix_xor(toggles) & cover;
    std::uint64_t words =
        cover & ~outside & ~(blanks | m.stars | m.ampersands | quotes | lf | crlf_crs);
    std::uint64_t starts = words & ~(words << 1);
    // The first word of each line: the carry from the line's start over
    // what starts no word stops at it (or at the line's end).
    const std::uint64_t first_words = ((cover & ~starts & ~lf) + line_starts) & starts;

    // The keyword test of every word from its first four symbols, and the
    // words that spell FILE (four symbols, and no word byte after them).
    // The bytes in front of a word's last '(' after its first byte are
    // function names.
    const std::uint64_t counted_parens = m.parens & words & ~starts;
    // The number of words varies at random, so the first six tests are made
    // whatever it is (as the default reading's are): with no word left, a
    // test reads the zeros past the window, which match nothing.
    std::uint64_t matched = 0;
    std::uint64_t files = 0;
    const auto key_test = [&](std::uint64_t rest) {
      const unsigned b = lowest_bit(rest);  // 64 when none is left
      const std::uint32_t key = scan::load_le32(symbols + b);
      matched |= std::uint64_t{keyword_index_matches(S::key_index(key))} << (b & 63);
      files |= std::uint64_t{key == safe_words::symbol_code("FILE")} << (b & 63);
      return rest & (rest - 1);
    };
    if (starts != 0) {
      std::uint64_t rest = starts;
      for (int i = 0; i < 6; ++i) rest = key_test(rest);
      while (rest != 0) rest = key_test(rest);
    }
    files &= ~(words >> 4);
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
    {
      std::uint64_t rest = first_words;
      for (int i = 0; i < 3; ++i) rest = steer_test(rest);
      while (rest != 0) rest = steer_test(rest);
    }

    // A NOTE, RUN or TEXT first on its line makes the rest of it another
    // kind; a command word first makes the statement rules decide each word.
    std::uint64_t rule_lines = 0;
    for (std::uint64_t rest = steers; rest != 0; rest &= rest - 1) {
      const unsigned b = lowest_bit(rest);
      const unsigned len = lowest_bit(~(words >> b));
      const std::string_view word(reinterpret_cast<const char*>(p + b), len);
      if (((first_bytes >> b) & 1) != 0 &&
          ((len == 4 && (safe_words::spells(word, "NOTE") || safe_words::spells(word, "TEXT"))) ||
           (len == 3 && safe_words::spells(word, "RUN")))) {
        cover &= bits_below(safe_line_start(line_starts, b));
        next = SafeNext::bytes;
        break;
      }
      if (safe_words::command_of(word) != safe_words::Cmd::none) {
        const unsigned end = lowest_bit(lf & safe_bits_from(b));
        rule_lines |= bits_below_or_all(end + 1) & safe_bits_from(safe_line_start(line_starts, b));
      }
    }
    words &= cover;
    starts &= cover;
    matched &= cover;
    function_bytes &= cover;
    files &= cover;

    // Outside the statement rules only TO FILE opens a slot: that line is
    // the line path's.
    for (std::uint64_t rest = files & ~rule_lines; rest != 0; rest &= rest - 1) {
      const unsigned b = lowest_bit(rest);
      const unsigned line = safe_line_start(line_starts, b);
      const std::uint64_t before = starts & bits_below(b) & safe_bits_from(line);
      if (before == 0) continue;
      const unsigned w = highest_bit(before);
      if (((words >> w) & 7) == 3 && kToUpper[p[w]] == 'T' && kToUpper[p[w + 1]] == 'O') {
        cover &= bits_below(line);
        next = SafeNext::line;
        words &= cover;
        starts &= cover;
        break;
      }
    }
    rule_lines &= cover;
    std::uint64_t kept = 0;
    for (std::uint64_t rest = rule_lines & line_starts; rest != 0; rest &= rest - 1) {
      const unsigned b = lowest_bit(rest);
      const std::uint64_t line = bits_below_or_all(lowest_bit(lf & safe_bits_from(b)) + 1) &
                                 safe_bits_from(b);
      kept |= run.rules_line(run.host, p, starts & line, words & line, outside & line);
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
      const std::uint64_t lone = run.only_case ? 0 : lf & ~(crlf_crs << 1) & cover;

      ByteSink& sink = *run.sink;
      if (sink.capacity - sink.size < scan::kSafeLineRoom) sink_drain(sink);
      const bool in_sink = sink.capacity - sink.size >= scan::kSafeLineRoom;
      unsigned char* const o = in_sink ? sink.data + sink.size : run.spare;
      unsigned char* at = o;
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
      const auto written = static_cast<std::size_t>(at - o);
      if (in_sink) {
        sink.size += written;
      } else {
        sink_write(sink, o, written);
      }
      run.lines += count_bits(lf & cover);
      run.comment_lines += count_bits(toggles & opens & cover);
      run.words += count_bits(starts);
      run.commands += count_bits(written_matched);
      p += size;
    }
    if (next != SafeNext::window) return {static_cast<std::size_t>(p - start), next};
  }
}

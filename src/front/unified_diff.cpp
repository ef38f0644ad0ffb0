#include "front/unified_diff.h"

#include "front/file_names.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <vector>

namespace voke {
namespace {

constexpr std::size_t kContext = 3;

// As many unchanged lines as end a hunk: changes with fewer between them
// share one.
constexpr std::size_t kBreak = 2 * kContext + 1;

// Each line keeps its LF; only the last one may lack it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

void put(ByteSink& out, std::string_view text) { sink_write(out, text.data(), text.size()); }

void put_line(ByteSink& out, char mark, std::string_view line) {
  sink_put(out, static_cast<unsigned char>(mark));
  put(out, line);
  if (!line.ends_with('\n')) put(out, "\n\\ No newline at end of file\n");
}

// A hunk's range of one file as diff writes it: an empty range names the
// line before it, and a count of one is left out.
void put_range(ByteSink& out, std::size_t start, std::size_t count) {
  if (count == 0) {
    put(out, std::to_string(start) + ",0");
  } else if (count == 1) {
    put(out, std::to_string(start + 1));
  } else {
    put(out, std::to_string(start + 1) + "," + std::to_string(count));
  }
}

// Slack at the end of a part's text, for copies in whole vectors.
constexpr std::size_t kCopySlack = 64;

// Copies `size` bytes to `to`, which has kCopySlack bytes of room after
// them: a line of program text takes one copy of a fixed size, with no
// branch on its length, as long as `limit` lets the reads stay in the text.
inline void copy_bytes(char* to, const char* from, std::size_t size, const char* limit) {
  if (static_cast<std::size_t>(limit - from) < kCopySlack) {
    std::memcpy(to, from, size);
    return;
  }
  std::memcpy(to, from, kCopySlack);
  if (size > kCopySlack) std::memcpy(to + kCopySlack, from + kCopySlack, size - kCopySlack);
}

// A bit for each LF of the 64 bytes at `p`.
inline std::uint64_t lf_mask(const char* p) {
  std::uint64_t m = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::size_t{16} * k));
    m |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))}
         << (16 * k);
  }
#else
  for (unsigned k = 0; k < 64; ++k) m |= std::uint64_t{p[k] == '\n'} << k;
#endif
  return m;
}

// The bits set in `x`, with no call (the baseline x86-64 has no popcnt).
inline std::size_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

// The offset just past each LF of the text, and its size when its last line
// has none. Written four at a time whatever the count, so that a window's
// few LFs take no branch each.
void line_ends_of(const char* text, std::size_t size, LineEnds& ends) {
  // A chunk's worth of room is cheap (only what is written is touched); a
  // long text is counted first.
  std::size_t lines = size;
  if (size > (std::size_t{4} << 20)) {
    lines = 0;
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64) lines += bits_set(lf_mask(text + at));
    for (; at < size; ++at) lines += text[at] == '\n' ? 1 : 0;
  }
  const std::size_t room = lines + 1 + 64;
  if (ends.capacity < room) {
    ends.at = std::make_unique_for_overwrite<std::size_t[]>(room);
    ends.capacity = room;
  }
  std::size_t* out = ends.at.get();
  std::size_t k = 0;
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    std::uint64_t m = lf_mask(text + at);
    const std::size_t count = bits_set(m);
    std::size_t* o = out + k;
    for (unsigned j = 0; j < 4; ++j) {
      o[j] = at + static_cast<std::size_t>(__builtin_ctzll(m | kTop)) + 1;
      m &= m - 1;
    }
    for (std::size_t j = 4; j < count; ++j) {
      o[j] = at + static_cast<std::size_t>(__builtin_ctzll(m)) + 1;
      m &= m - 1;
    }
    k += count;
  }
  for (; at < size; ++at) {
    if (text[at] == '\n') out[k++] = at + 1;
  }
  if (size != 0 && text[size - 1] != '\n') out[k++] = size;
  ends.count = k;
}

// Whether the `size` bytes at `a` and `b` differ; `room` says how far both
// may be read. A line of program text takes a fixed compare, no branch on
// its length.
inline bool differs(const char* a, const char* b, std::size_t size, std::size_t room) {
#if defined(__SSE2__)
  if (size <= 64 && room >= 64) {
    std::uint64_t same = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + std::size_t{16} * k));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + std::size_t{16} * k));
      same |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)))}
              << (16 * k);
    }
    const std::uint64_t wanted = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
    return (~same & wanted) != 0;
  }
#else
  static_cast<void>(room);
#endif
  return std::memcmp(a, b, size) != 0;
}

std::string range_text(std::uint64_t start, std::uint64_t count) {
  if (count == 0) return std::to_string(start) + ",0";
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(start + 1) + "," + std::to_string(count);
}

constexpr std::string_view kNoNewline = "\n\\ No newline at end of file\n";

// Appends each line of `text`, marked; only the last may lack its LF.
void mark_lines(std::string& out, char mark, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out += mark;
    out.append(text.data() + at, end - at);
    if (lf == std::string_view::npos) out += kNoNewline;
    at = end;
  }
}

// The last `count` lines of whole lines `text`.
std::string_view last_lines(std::string_view text, std::uint64_t count) {
  std::size_t at = text.size();
  // Past the LF that ends the last line, back to the one before each line.
  while (count != 0 && at != 0) {
    --at;
    while (at != 0 && text[at - 1] != '\n') --at;
    --count;
  }
  return text.substr(at);
}

// Hands a piece to the sink; a large one straight to its flush, uncopied.
void put_piece(ByteSink& out, std::string_view piece) {
  if (piece.size() <= out.capacity - out.size) {
    put(out, piece);
    return;
  }
  sink_drain(out);
  if (!out.failed && !out.flush(out.context, reinterpret_cast<const unsigned char*>(piece.data()),
                                piece.size())) {
    out.failed = true;
  }
}

}  // namespace

std::string diff_label(std::string_view prefix, std::string_view name) {
  std::string label(prefix);
  label += name;
  // As GNU diff does: a name with a blank, a quote, a backslash or a
  // control character (C1 ones included, which a terminal acts on too) goes
  // in double quotes with C escapes, which patch and git read back; any
  // other name as it is.
  bool plain = true;
  for (const char c : label) {
    const auto b = static_cast<unsigned char>(c);
    plain = plain && b > ' ' && c != '"' && c != '\\';
  }
  if (plain && terminal_safe(label) == label) return label;
  std::string escaped;
  for (const char c : label) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return '"' + terminal_safe(escaped) + '"';
}

bool write_unified_diff(ByteSink& out, std::string_view name, std::string_view old_text,
                        std::string_view new_text) {
  if (old_text == new_text) return false;
  // The rewrite keeps every line end before the input's first Ctrl-Z and adds
  // none, so line i of the old text became line i of the new one. Only the
  // end differs in count: the Ctrl-Z line, and whatever followed a Ctrl-Z in
  // the old text, which the rewrite drops.
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  const std::size_t total = std::max(n, m);
  auto changed = [&](std::size_t i) { return i >= n || i >= m || old_lines[i] != new_lines[i]; };

  put(out, "--- " + diff_label("a/", name) + "\n");
  put(out, "+++ " + diff_label("b/", name) + "\n");
  std::size_t i = 0;
  for (;;) {
    while (i < total && !changed(i)) ++i;
    if (i == total) break;
    // Changes with at most twice the context between them share a hunk.
    const std::size_t begin = i >= kContext ? i - kContext : 0;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < total && j - last <= 2 * kContext + 1; ++j) {
      if (changed(j)) last = j;
    }
    const std::size_t end = std::min(total, last + 1 + kContext);

    put(out, "@@ -");
    put_range(out, std::min(begin, n), std::min(end, n) - std::min(begin, n));
    put(out, " +");
    put_range(out, std::min(begin, m), std::min(end, m) - std::min(begin, m));
    put(out, " @@\n");
    for (std::size_t p = begin; p < end;) {
      if (!changed(p)) {
        put_line(out, ' ', old_lines[p++]);
        continue;
      }
      std::size_t q = p;
      while (q < end && changed(q)) ++q;
      for (std::size_t k = p; k < std::min(q, n); ++k) put_line(out, '-', old_lines[k]);
      for (std::size_t k = p; k < std::min(q, m); ++k) put_line(out, '+', new_lines[k]);
      p = q;
    }
    i = end;
  }
  return true;
}

}  // namespace voke

namespace voke {

void diff_chunk(DiffPart& part, std::uint64_t first_line, std::string_view old_lines,
                std::string_view new_lines) {
  using Step = DiffPart::Step;
  using Event = DiffPart::Event;
  using LineRun = DiffPart::LineRun;
  part.events.clear();
  std::vector<LineRun>& runs = part.runs;
  runs.clear();
  const char* od = old_lines.data();
  const char* nd = new_lines.data();
  const std::size_t old_size = old_lines.size();
  const std::size_t new_size = new_lines.size();

  // A chunk the rewrite leaves as it was (a tidy file has little else)
  // needs only its count of lines.
  if (old_size == new_size && std::memcmp(od, nd, old_size) == 0) {
    if (old_size == 0) return;
    std::size_t lines = 0;
    std::size_t at = 0;
    for (; at + 64 <= old_size; at += 64) lines += bits_set(lf_mask(od + at));
    for (; at < old_size; ++at) lines += od[at] == '\n' ? 1 : 0;
    if (od[old_size - 1] != '\n') ++lines;
    runs.push_back({false, 0, lines, 0, old_size, 0, new_size});
    DiffPart::Event e;
    e.step = Step::unchanged;
    e.lines = lines;
    e.size = old_size;
    part.events.push_back(e);
    if (part.text != nullptr) part.text->size = 0;
    return;
  }
  // Each line's end in each text, then old against new: the equal
  // stretches a vector at a time (a line is unchanged when its bytes all
  // are), the first byte that differs marking its line changed.
  line_ends_of(od, old_size, part.old_ends);
  line_ends_of(nd, new_size, part.new_ends);
  const std::size_t lines = part.old_ends.count;
  const std::size_t* old_ends = part.old_ends.at.get();
  const std::size_t* new_ends = part.new_ends.at.get();
  // Never fewer lines in the new text, as the rewrite keeps each line end;
  // should it have more, those are left out here.
  if (part.new_ends.count < lines) return;
  auto old_at = [&](std::size_t i) { return i == 0 ? 0 : old_ends[i - 1]; };
  auto new_at = [&](std::size_t i) { return i == 0 ? 0 : new_ends[i - 1]; };
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t os = old_at(i);
    const std::size_t ns = new_at(i);
    const std::size_t size = old_ends[i] - os;
    const bool changed =
        size != new_ends[i] - ns ||
        differs(od + os, nd + ns, size, std::min(old_size - os, new_size - ns));
    if (runs.empty() || runs.back().changed != changed) {
      runs.push_back({changed, i, 0, os, 0, ns, 0});
    }
    ++runs.back().count;
  }
  for (LineRun& r : runs) {
    r.old_to = old_ends[r.first + r.count - 1];
    r.new_to = new_ends[r.first + r.count - 1];
  }
  if (runs.empty()) return;
  const std::size_t count = runs.size();

  // Room for every byte formatted: each line at most once from each text,
  // with its mark, and a header for each group of changes.
  std::size_t room = old_size + new_size + 2 * lines + kCopySlack + 64;
  for (const LineRun& r : runs) room += r.changed ? 96 : 0;
  if (part.text == nullptr) part.text = std::make_unique<DiffText>();
  DiffText& t = *part.text;
  if (t.capacity < room) {
    t.bytes = std::make_unique_for_overwrite<char[]>(room);
    t.capacity = room;
  }
  char* const base = t.bytes.get();
  char* w = base;
  auto here = [&] { return static_cast<std::size_t>(w - base); };

  // Lines `first` to `first + count` of a text, marked.
  auto marked = [&](char mark, const char* text, std::size_t text_size,
                    const std::size_t* ends, std::size_t first, std::size_t many) {
    std::size_t from = first == 0 ? 0 : ends[first - 1];
    const char* limit = text + text_size;
    for (std::size_t k = first; k < first + many; ++k) {
      *w++ = mark;
      copy_bytes(w, text + from, ends[k] - from, limit);
      w += ends[k] - from;
      from = ends[k];
    }
  };
  auto context = [&](std::size_t first, std::size_t many) {
    marked(' ', od, old_size, old_ends, first, many);
  };
  auto minus = [&](const LineRun& r) { marked('-', od, old_size, old_ends, r.first, r.count); };
  auto plus = [&](const LineRun& r) { marked('+', nd, new_size, new_ends, r.first, r.count); };
  auto unchanged = [&](const LineRun& r, bool leads) {
    Event e;
    e.step = Step::unchanged;
    e.leads = leads;
    e.lines = r.count;
    e.from = r.old_from;
    e.size = r.old_to - r.old_from;
    part.events.push_back(e);
  };
  auto formatted = [&](Step step, std::uint64_t at, std::uint64_t covered, std::size_t from) {
    Event e;
    e.step = step;
    e.at = at;
    e.lines = covered;
    e.from = from;
    e.size = here() - from;
    part.events.push_back(e);
  };
  auto change = [&](const LineRun& r) {
    Event e;
    e.step = Step::change;
    e.at = first_line + r.first;
    e.lines = r.count;
    e.new_lines = r.count;
    e.from = here();
    minus(r);
    e.plus_from = here();
    e.size = e.plus_from - e.from;
    plus(r);
    e.plus_size = here() - e.plus_from;
    part.events.push_back(e);
  };
  // Runs a to b as a hunk's body has them: each change's old lines before
  // its new ones.
  auto body = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = a; k <= b && k < count; ++k) {
      if (runs[k].changed) {
        minus(runs[k]);
        plus(runs[k]);
      } else {
        context(runs[k].first, runs[k].count);
      }
    }
  };

  const bool lead_unchanged = !runs.front().changed;
  const bool trail_unchanged = !runs.back().changed;
  if (count == 1 && lead_unchanged) {
    unchanged(runs.front(), true);
    t.size = 0;
    return;
  }
  const std::size_t first_c = lead_unchanged ? 1 : 0;
  const std::size_t last_c = trail_unchanged ? count - 2 : count - 1;
  // A hunk begun in the chunk is known whole from its start; its context
  // lines in front are then formatted here, not by the join.
  const bool lead_breaks = lead_unchanged && runs.front().count >= kBreak;
  const bool trail_breaks = trail_unchanged && runs.back().count >= kBreak;
  if (lead_unchanged) unchanged(runs.front(), !lead_breaks);
  auto group = [&](std::size_t a, std::size_t b) {
    const bool start_known = a != first_c || lead_breaks;
    const bool end_known = b != last_c || trail_breaks;
    const std::uint64_t inner = runs[b].first + runs[b].count - runs[a].first;
    if (start_known && end_known) {
      const std::size_t from = here();
      const std::uint64_t start = first_line + runs[a].first - kContext;
      const std::string range = range_text(start, inner + 2 * kContext);
      const std::string header = "@@ -" + range + " +" + range + " @@\n";
      w = std::copy(header.begin(), header.end(), w);
      context(runs[a].first - kContext, kContext);
      body(a, b);
      context(runs[b + 1].first, kContext);
      if (!part.events.empty() && part.events.back().step == Step::hunks &&
          part.events.back().from + part.events.back().size == from) {
        part.events.back().size = here() - part.events.back().from;
      } else {
        formatted(Step::hunks, 0, 0, from);
      }
      return;
    }
    if (start_known) {
      const std::size_t from = here();
      context(runs[a].first - kContext, kContext);
      formatted(Step::open, first_line + runs[a].first - kContext, kContext, from);
    }
    change(runs[a]);
    if (b != a) {
      const std::size_t from = here();
      body(a + 1, b - 1);
      formatted(Step::body, 0, inner - runs[a].count - runs[b].count, from);
      change(runs[b]);
    }
    if (end_known) {
      const std::size_t from = here();
      context(runs[b + 1].first, kContext);
      formatted(Step::close, 0, kContext, from);
    }
  };
  std::size_t start = first_c;
  for (std::size_t c = first_c; c <= last_c; c += 2) {
    if (c != last_c && runs[c + 1].count < kBreak) continue;
    group(start, c);
    start = c + 2;
  }
  if (trail_unchanged) unchanged(runs.back(), true);
  t.size = here();
}

DiffJoin::DiffJoin(ByteSink& out, std::string_view name) : out_(out), name_(name) {}

std::string_view DiffJoin::own(std::string text) {
  held_.push_back(std::make_unique<std::string>(std::move(text)));
  return *held_.back();
}

void DiffJoin::flush_run() {
  if (!run_) return;
  pieces_.insert(pieces_.end(), minus_.begin(), minus_.end());
  pieces_.insert(pieces_.end(), plus_.begin(), plus_.end());
  old_count_ += run_old_;
  new_count_ += run_new_;
  minus_.clear();
  plus_.clear();
  run_old_ = 0;
  run_new_ = 0;
  run_ = false;
}

// The first `lines` of the gap go into the hunk as its context; the rest is
// dropped.
void DiffJoin::keep_gap(std::size_t lines) {
  if (lines != 0) {
    pieces_.push_back(own(gap_.substr(0, gap_ends_[lines - 1])));
    old_count_ += lines;
    new_count_ += lines;
  }
  gap_.clear();
  gap_ends_.clear();
}

void DiffJoin::write_hunk() {
  if (!any_) {
    put(out_, "--- " + diff_label("a/", name_) + "\n");
    put(out_, "+++ " + diff_label("b/", name_) + "\n");
    any_ = true;
  }
  put(out_, "@@ -" + range_text(old_start_, old_count_) + " +" +
                range_text(new_start_, new_count_) + " @@\n");
  for (const std::string_view piece : pieces_) put_piece(out_, piece);
  pieces_.clear();
  held_.clear();
  held_parts_.clear();
  open_ = false;
  gap_.clear();
  gap_ends_.clear();
}

void DiffJoin::unchanged_line(std::string_view line, bool to_ring) {
  flush_run();
  std::string marked = " ";
  marked += line;
  if (!line.ends_with('\n')) marked += kNoNewline;
  if (open_) {
    gap_ += marked;
    gap_ends_.push_back(gap_.size());
    if (gap_ends_.size() == kBreak) {
      keep_gap(kContext);
      write_hunk();
    }
  }
  if (!to_ring) return;
  if (ring_size_ == 3) {
    std::swap(ring_[0], ring_[1]);
    std::swap(ring_[1], ring_[2]);
    --ring_size_;
  }
  ring_[ring_size_++] = std::move(marked);
}

void DiffJoin::unchanged_run(std::string_view text, std::uint64_t lines, bool leads) {
  flush_run();
  std::size_t at = 0;
  std::uint64_t done = 0;
  auto next_line = [&] {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    ++done;
    return line;
  };
  // At most a gap's worth: then the hunk has ended.
  while (open_ && done < lines) unchanged_line(next_line(), true);
  if (!leads) {
    ring_size_ = 0;
    return;
  }
  if (lines - done > kContext) {
    ring_size_ = 0;
    const std::string_view last = last_lines(text, kContext);
    at = text.size() - last.size();
    done = lines - kContext;
  }
  while (done < lines) unchanged_line(next_line(), true);
}

void DiffJoin::change(std::uint64_t old_at, std::uint64_t new_at, std::string_view minus,
                      std::string_view plus, std::uint64_t old_lines, std::uint64_t new_lines) {
  if (!run_) {
    if (!open_) {
      open_ = true;
      old_start_ = old_at - ring_size_;
      new_start_ = new_at - ring_size_;
      old_count_ = ring_size_;
      new_count_ = ring_size_;
      std::string lead;
      for (unsigned i = 0; i < ring_size_; ++i) lead += ring_[i];
      if (!lead.empty()) pieces_.push_back(own(std::move(lead)));
    } else {
      keep_gap(gap_ends_.size());
    }
    run_ = true;
  }
  ring_size_ = 0;
  if (!minus.empty()) minus_.push_back(minus);
  if (!plus.empty()) plus_.push_back(plus);
  run_old_ += old_lines;
  run_new_ += new_lines;
}

void DiffJoin::add(DiffPart& part, std::string_view old_lines, std::uint64_t lines) {
  using Step = DiffPart::Step;
  for (const DiffPart::Event& e : part.events) {
    const std::string_view text =
        part.text != nullptr ? std::string_view(part.text->bytes.get(), part.text->size)
                             : std::string_view();
    switch (e.step) {
      case Step::unchanged:
        unchanged_run(old_lines.substr(e.from, e.size), e.lines, e.leads);
        break;
      case Step::change:
        change(e.at, e.at, text.substr(e.from, e.size), text.substr(e.plus_from, e.plus_size),
               e.lines, e.new_lines);
        break;
      case Step::body:
      case Step::close:
        flush_run();
        pieces_.push_back(text.substr(e.from, e.size));
        old_count_ += e.lines;
        new_count_ += e.lines;
        if (e.step == Step::close) {
          write_hunk();
          ring_size_ = 0;
        }
        break;
      case Step::open:
        open_ = true;
        old_start_ = e.at;
        new_start_ = e.at;
        old_count_ = e.lines;
        new_count_ = e.lines;
        pieces_.push_back(text.substr(e.from, e.size));
        ring_size_ = 0;
        break;
      case Step::hunks:
        if (!any_) {
          put(out_, "--- " + diff_label("a/", name_) + "\n");
          put(out_, "+++ " + diff_label("b/", name_) + "\n");
          any_ = true;
        }
        put_piece(out_, text.substr(e.from, e.size));
        ring_size_ = 0;
        break;
    }
  }
  lines_ += lines;
  // The hunk still open may point into the part's text: it keeps it.
  if (open_ && part.text != nullptr) held_parts_.push_back(std::move(part.text));
}

void DiffJoin::add_tail(std::string_view old_rest, std::string_view new_rest) {
  const std::vector<std::string_view> old_lines = split_lines(old_rest);
  const std::vector<std::string_view> new_lines = split_lines(new_rest);
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  for (std::size_t i = 0; i < std::max(n, m); ++i) {
    if (i < n && i < m && old_lines[i] == new_lines[i]) {
      unchanged_line(old_lines[i], true);
      continue;
    }
    std::string minus;
    std::string plus;
    if (i < n) mark_lines(minus, '-', old_lines[i]);
    if (i < m) mark_lines(plus, '+', new_lines[i]);
    change(lines_ + std::min(i, n), lines_ + std::min(i, m),
           minus.empty() ? std::string_view() : own(std::move(minus)),
           plus.empty() ? std::string_view() : own(std::move(plus)), i < n ? 1 : 0, i < m ? 1 : 0);
  }
  lines_ += std::max(n, m);
}

bool DiffJoin::finish() {
  flush_run();
  if (open_) {
    keep_gap(std::min(gap_ends_.size(), kContext));
    write_hunk();
  }
  return any_;
}

}  // namespace voke

// A unified diff of a file's stored bytes and the bytes a rewrite would store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "voke/sink.h"

namespace voke {

/// The name of a diff header, `prefix` and `name`, in double quotes with C
/// escapes when it holds a blank, a quote, a backslash or a control byte.
std::string diff_label(std::string_view prefix, std::string_view name);

/// Writes the unified diff (headers a/NAME and b/NAME, 3 lines of context)
/// of `old_text` and `new_text` to `out`, lines split after each LF and
/// paired by position; writes nothing and gives false when they are equal.
bool write_unified_diff(ByteSink& out, std::string_view name, std::string_view old_text,
                        std::string_view new_text);

/// Formatted diff text, made without first clearing its room.
struct DiffText {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t size = 0;
};

/// Where each line of a text ends.
struct LineEnds {
  std::unique_ptr<std::size_t[]> at;
  std::size_t capacity = 0;
  std::size_t count = 0;
};

/// One chunk's share of that diff, made on its own (on a worker of a scan on
/// several threads): the chunk's changed lines found and as much of the
/// text formatted as the chunk alone decides. What depends on the chunks
/// around it (a hunk that runs over its edges, context lines from a
/// neighbour) is left to `DiffJoin`, as a few steps.
struct DiffPart {
  enum class Step : std::uint8_t {
    unchanged,  // lines as they were: context for the hunks around, if any
    change,     // changed lines: their old text, marked '-', then their new, '+'
    body,       // the formatted middle of a hunk, between two changes
    close,      // the last context lines of a hunk, which ends here
    open,       // a hunk's first context lines, the hunk begun here
    hunks,      // whole hunks, headers and all
  };
  struct Event {
    Step step = Step::unchanged;
    bool leads = true;       // unchanged: its last lines may lead the next hunk
    std::uint64_t at = 0;    // change: its first line; open: the hunk's first line
    std::uint64_t lines = 0;  // lines of the old text it covers
    std::uint64_t new_lines = 0;  // change: lines of the new text
    std::size_t from = 0;    // unchanged: in the old text; else in `text`
    std::size_t size = 0;
    std::size_t plus_from = 0;  // change: its new lines, in `text`
    std::size_t plus_size = 0;
  };
  struct LineRun {
    bool changed;
    std::uint64_t first, count;
    std::size_t old_from, old_to, new_from, new_to;
  };
  std::vector<Event> events;
  /// What the events' formatted bytes are in; the join may keep it.
  std::unique_ptr<DiffText> text;
  // Room for the walk over the lines.
  std::vector<LineRun> runs;
  LineEnds old_ends, new_ends;  // each line's end in each text
};

/// Fills `part` for the whole lines `old_lines` (each ending in an LF) and
/// what the rewrite made of them, `new_lines` (as many lines), the first of
/// them line `first_line` of the file (from 0).
void diff_chunk(DiffPart& part, std::uint64_t first_line, std::string_view old_lines,
                std::string_view new_lines);

/// Puts the parts together in order into the diff `write_unified_diff` gives,
/// byte for byte: the hunk headers, the hunks that run over chunk edges, and
/// the file's last lines, where the old and new texts may differ in count.
/// A hunk is held until it ends, since its header gives its length.
class DiffJoin {
 public:
  DiffJoin(ByteSink& out, std::string_view name);

  /// The next part, made from the whole lines `old_lines`; may take the
  /// part's text.
  void add(DiffPart& part, std::string_view old_lines, std::uint64_t lines);

  /// The rest of the two texts after the last part: the old bytes to the
  /// end of the file, the new ones to the closing Ctrl-Z.
  void add_tail(std::string_view old_rest, std::string_view new_rest);

  /// Ends the diff; true when the texts differ (and something was written).
  bool finish();

  /// The output failed: nothing more reaches it.
  bool failed() const { return out_.failed; }

  /// The lines added so far.
  std::uint64_t lines() const { return lines_; }

 private:
  void unchanged_line(std::string_view line, bool to_ring);
  void unchanged_run(std::string_view text, std::uint64_t lines, bool leads);
  void change(std::uint64_t old_at, std::uint64_t new_at, std::string_view minus,
              std::string_view plus, std::uint64_t old_lines, std::uint64_t new_lines);
  void flush_run();
  void keep_gap(std::size_t lines);
  void write_hunk();
  std::string_view own(std::string text);

  ByteSink& out_;
  std::string name_;
  bool any_ = false;
  std::uint64_t lines_ = 0;
  // The hunk being gathered.
  bool open_ = false;
  std::uint64_t old_start_ = 0, new_start_ = 0, old_count_ = 0, new_count_ = 0;
  std::vector<std::string_view> pieces_;
  // What the pieces point into.
  std::vector<std::unique_ptr<std::string>> held_;
  std::vector<std::unique_ptr<DiffText>> held_parts_;
  // The change being gathered: all its old lines go before all its new ones.
  bool run_ = false;
  std::vector<std::string_view> minus_, plus_;
  std::uint64_t run_old_ = 0, run_new_ = 0;
  // The hunk's unchanged lines since its last change, formatted (at most 6).
  std::string gap_;
  std::vector<std::size_t> gap_ends_;
  // The last unchanged lines (at most 3), formatted: a new hunk's context.
  std::string ring_[3];
  unsigned ring_size_ = 0;
};

}  // namespace voke

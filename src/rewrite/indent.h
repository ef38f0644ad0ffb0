// Re-indentation by blocks: a filter over the rewritten text that gives
// each line the whitespace its block depth asks for and changes nothing
// else, except that the lines of TEXT blocks get back the letter case they
// were stored with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/line_facts.h"
#include "voke/rewrite.h"
#include "voke/sink.h"

namespace voke {

/// How deep one level is: `width` spaces (1 to 8), or one tab when `tab`.
/// A width of 0 means no re-indentation.
struct IndentStyle {
  unsigned width = 0;
  bool tab = false;
};

/// Reads the value of --indent: a number from 1 to 8, or "tab".
bool read_indent_style(std::string_view value, IndentStyle& style);

/// What an open block is.
enum class BlockKind : std::uint8_t { body, loop, if_block, case_block, for_loop, scan, sequence };

/// One open block: its kind, the line that opened it, and for DO CASE
/// whether a CASE or OTHERWISE has begun its first arm.
struct OpenBlock {
  BlockKind kind;
  bool arm;
  std::uint64_t line;
};

/// What the writing of a chunk prepared beside the scan needs to know of
/// one of its lines: where its leading blanks begin and end, and its first
/// words, for the blocks to be followed in order; or where a line of a TEXT
/// block begins and ends, and where it begins in the stored text.
struct LineMark {
  std::uint32_t start;  ///< where the line begins in the chunk's rewritten text
  std::uint32_t at;     ///< where it goes on after its leading blanks; a TEXT line: where it ends
  std::uint32_t line;   ///< the line, counted from 0 in the chunk; a TEXT line: its stored place
  std::uint8_t first;   ///< its first two words, as the indenter knows them
  std::uint8_t second;
  std::uint8_t how;  ///< 0 a statement, 1 a line that continues one, 2 an ENDTEXT, 3 a TEXT line, 4 a blank line
};

/// Everything one re-indentation carries from byte to byte.
struct Indenter {
  IndentStyle style;
  ByteSink* out = nullptr;
  /// Where "voke: NAME:LINE: WHAT" lines about unbalanced blocks go; null
  /// drops them.
  ByteSink* messages = nullptr;
  std::string name;

  // The scanner's mode, read the default way: 0 plain text, 1 comment,
  // 2 double-quoted, 3 single-quoted text.
  int mode = 0;
  bool ampersand_seen = false;
  // The last non-blank byte of plain text on this line was ';' (a CR right
  // after it may still be the line end's).
  bool semicolon = false;
  bool semicolon_cr = false;
  bool semicolon_before_ampersand = false;
  bool ampersand_last = false;

  // Where in a line the filter is.
  enum class Phase : std::uint8_t { line_start, head, text_head, body, text_line, ended };
  Phase phase = Phase::line_start;
  std::uint64_t line = 1;
  /// The line being written is a NOTE comment: its ';' continues nothing.
  bool note_line = false;
  /// The statement goes on on the next line.
  bool continued = false;
  std::uint64_t statement_level = 0;
  /// Inside TEXT ... ENDTEXT; `text_pending` when the TEXT statement is
  /// still going on over continuation lines.
  bool in_text = false;
  bool text_pending = false;
  std::uint64_t text_line = 0;
  /// The start of the line, held until it decides the line's level: for a
  /// code line what follows the leading whitespace, for a line of a TEXT
  /// block everything (as ENDTEXT may stand after blanks).
  std::string head;

  std::vector<OpenBlock> blocks;
  /// Levels opened beyond the blocks that are kept, counted only.
  std::uint64_t untracked = 0;
  std::uint64_t level = 0;

  // The stored text, which TEXT lines take their letters from: the bytes
  // from `raw_at` on, `raw_lines` line ends behind what the filter has
  // written, and `raw_column` bytes into the current line.
  std::string raw;
  std::size_t raw_at = 0;
  std::uint64_t raw_lines = 0;
  std::uint64_t raw_column = 0;
  std::uint64_t column = 0;
  /// Where the current line began, counted from the start of the text.
  std::uint64_t line_at = 0;
  /// Where the stored text waits once more than a bound of it is ahead of
  /// what has been written (a long word the scan holds): `spilled` bytes
  /// given to it, those before `spill_at` back in `raw`. None keeps it all
  /// in memory. `spill_failed` once it could not keep or give back a byte.
  WordSpill* spill = nullptr;
  std::uint64_t spilled = 0;
  std::uint64_t spill_at = 0;
  bool spill_failed = false;
  /// The stored text lent by the caller in place of `raw` (a chunk's own).
  const unsigned char* lent = nullptr;
  std::size_t lent_size = 0;
  /// Set while a chunk is prepared: each line's indentation is noted here
  /// instead of written, and what its first words open or close is left
  /// for `indent_chunk_write`.
  std::vector<LineMark>* marks = nullptr;
  /// Beside `marks`: where among them the lines are whose first words may
  /// open or close a block.
  std::vector<std::uint16_t>* block_marks = nullptr;
  /// A line found no room among the marks: the chunk is not used.
  bool marks_full = false;
  /// Lines of plain code are laid out a line at a time by one loop; false
  /// leaves every byte to the phases, the yardstick that loop is held to.
  bool by_lines = true;
  /// What the scan noted of the lines of the buffer `indent_flush` is given,
  /// when it noted any: lines it knows whole are laid out from its bits.
  LineFacts* facts = nullptr;
};

/// Gets `ind` ready to write to `out`, naming unbalanced lines of `name` on
/// `messages`.
void indent_begin(Indenter& ind, IndentStyle style, ByteSink& out, ByteSink* messages,
                  std::string_view name);

/// Takes bytes of the file as stored, in order, ahead of their rewritten
/// text.
void indent_stored(Indenter& ind, const unsigned char* data, std::size_t size);

/// Re-indents a piece of the rewritten text into `out`.
void indent_text(Indenter& ind, const unsigned char* data, std::size_t size);

/// Finishes at the end of the text: writes what is held and names the
/// blocks left open.
void indent_end(Indenter& ind);

/// A `FlushFn` that passes its bytes to the `Indenter` given as context.
bool indent_flush(void* context, const unsigned char* data, std::size_t size);

/// A re-indentation put in front of a sink: the rewritten text goes to
/// `input`, the stored text to `indent_stored(indenter, ...)`.
struct IndentedSink {
  Indenter indenter;
  std::vector<unsigned char> buffer;
  /// What the fast scan notes of the lines it writes into `buffer`.
  LineFacts facts;
  ByteSink input;
};

/// Gets `s` ready to re-indent into `out` through a buffer of `capacity`;
/// stored text beyond a bound waits in `spill` when it is given. The fast
/// scan writing into `s.input` notes its lines for the indenter, unless
/// `noted` is false (the lines are then read byte by byte).
void indented_sink_begin(IndentedSink& s, IndentStyle style, ByteSink& out, ByteSink* messages,
                         std::string_view name, std::size_t capacity,
                         WordSpill* spill = nullptr, bool noted = true);

/// Re-indents what `input` still holds, finishes, and ends the messages.
void indented_sink_end(IndentedSink& s);

/// A buffer a chunk's indented text is laid out into ahead of its writing.
struct LaidOutText {
  std::unique_ptr<unsigned char[]> data;
  std::size_t capacity = 0;
};

/// One chunk of a scan on several threads (whole lines of the stored text
/// and their rewritten text), prepared on a worker: a mark for each line
/// that is indented or takes its stored letters. Only the levels, which
/// depend on every line before, are left for the writing in order.
struct IndentedChunk {
  Indenter work;
  std::vector<LineMark> marks;
  /// The reading's mode the preparation took the chunk to start in.
  int start_mode = 0;
  /// False when the chunk could not be prepared whole; it is then
  /// re-indented as it is written.
  bool ready = false;
  /// The marks of the lines that may open or close a block. Once the
  /// levels are found in order, their `first` and `second` are each one's
  /// depth and the depth after it (deeper than 64 kept as 64, as deep as a
  /// line is written).
  std::vector<std::uint16_t> block_marks;
  /// The levels are found: the text can be laid out on any thread, from
  /// the depth it starts at.
  bool levelled = false;
  std::uint8_t start_level = 0;
  /// The most bytes its indented text can take.
  std::size_t most_size = 0;
  /// The re-indentation as it stood before the levels of this chunk were
  /// found, to go back to should the chunk never be written; and the
  /// messages about its lines, which go out as it is written.
  Indenter before;
  std::string said;
  ByteSink* said_to = nullptr;
  std::uint64_t ordinal = 0;
  /// The indented text laid out ahead of the writing into a buffer lent by
  /// the caller; `laid_out` false when there was none or it did not fit.
  LaidOutText* text = nullptr;
  std::size_t text_size = 0;
  bool laid_out = false;
};

/// Prepares `c` from the stored bytes `raw` of whole lines and their
/// rewritten text `out`, taking the chunk to start in the reading's
/// `start_mode` outside any continued statement or TEXT block; `facts`,
/// when given, is what the fast scan noted of `out` as it wrote it.
void indent_chunk_prepare(IndentedChunk& c, IndentStyle style, int start_mode,
                          const unsigned char* raw, std::size_t raw_size, const unsigned char* out,
                          std::size_t out_size, const LineFacts* facts = nullptr);

/// In order after everything before it, once the text before it is done
/// with (nothing held in `s.input`): finds the levels of a prepared chunk
/// that starts as its preparation took it to, names its unbalanced lines
/// and takes `s` to its end. False, with nothing changed, when the chunk is
/// to be re-indented as it is written.
bool indent_chunk_levels(IndentedSink& s, IndentedChunk& c, std::size_t spill_size,
                         std::size_t out_size);

/// Lays out the text of a levelled chunk into `c.text`, on any thread,
/// unless it might not fit.
void indent_chunk_lay_out(IndentedChunk& c, IndentStyle style, const unsigned char* raw,
                          std::size_t raw_size, const unsigned char* out, std::size_t out_size);

/// Writes the chunk through `s`, in order after everything before it: from
/// its preparation when that started as the text before it ends, otherwise
/// by re-indenting its bytes (`spill` and then `out`, with `raw` as stored).
/// At least 64 bytes after each line's start in `out` may be read.
void indent_chunk_write(IndentedSink& s, IndentedChunk& c, const unsigned char* raw,
                        std::size_t raw_size, const unsigned char* spill, std::size_t spill_size,
                        const unsigned char* out, std::size_t out_size);

/// Re-indents a whole rewritten text in memory; `stored` is the file as
/// stored, and the messages go to `messages` when it is set. `facts`, when
/// given, is what the fast scan noted of `rewritten` as it wrote it.
std::string indent_bytes(std::string_view rewritten, std::string_view stored, IndentStyle style,
                         std::string* messages = nullptr, std::string_view name = "-",
                         const LineFacts* facts = nullptr);

/// Whether this build's indenter reads what the scan notes of its lines;
/// where it does not, nothing need be noted.
bool indent_reads_facts();

}  // namespace voke

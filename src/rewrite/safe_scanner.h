// The xBase-aware reading: the same words and the same conversion as the
// default reading, but only where the text is code. Strings, comments, TEXT
// blocks, preprocessor lines, #define names, file names and shell commands
// are left as they stand, so that letter case is all that ever changes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "rewrite/rewrite.h"
#include "voke/rewrite.h"

namespace voke {

/// The longest #define name kept; a longer one makes every code word of the
/// file be kept as written.
inline constexpr std::size_t kMaxDefineName = 4096;

/// The most memory the #define names of one file may take (each name's bytes
/// and what holding it costs) before every code word of it is kept as
/// written instead.
inline constexpr std::size_t kMaxDefineBytes = std::size_t{16} << 20;

/// The longest word that is converted; a longer one is written as it stands.
inline constexpr std::size_t kMaxSafeWord = 65536;

/// The names whose spelling a file's code must keep: those it and the headers
/// it includes #define, as the scan meets them.
struct DefineNames {
  std::unordered_set<std::string> names;
  std::size_t bytes = 0;
  /// A header was not found: words that could be its names are kept (those
  /// with no lower-case letter but an upper-case one, or with an underscore).
  bool header_missing = false;
  /// More names than can be held: every code word is kept as written.
  bool keep_all = false;
};

/// Adds one name, or sets `keep_all` when it does not fit.
void add_define_name(DefineNames& names, std::string_view name);

/// Adds the names that the header `header` (as written in the #include)
/// and the headers it includes define; false when one was not found.
using IncludeFn = bool (*)(void* context, std::string_view header, DefineNames& names);

/// How the safe reading runs.
struct SafeOptions {
  /// Only the letter case changes: line ends, tabs, the Ctrl-Z and what
  /// follows it are written as stored, and no Ctrl-Z is added.
  bool only_case = false;
  /// Reads the headers of #include lines; without it every header counts
  /// as not found.
  IncludeFn include = nullptr;
  void* include_context = nullptr;
  /// Takes runs of word bytes, comments and strings whole; the tests turn
  /// it off to hold the runs against the rules one byte at a time.
  bool runs = true;
  /// Takes lines of plain code whole (see the line path); off, every line
  /// goes through the per-byte reading, the reference that the tests and
  /// the fuzz target hold the line path to.
  bool lines = true;
};

/// One file's safe scan fed piece by piece, as `safe_scan_blocks` feeds it,
/// with no heading and no count shown (the caller does both). Its place in
/// the text can be handed to another stream, so that a file cut into chunks
/// at line ends can be read chunk by chunk, each from the place the chunks
/// before it left.
class SafeStream {
 public:
  SafeStream(Rewrite& rw, const SafeOptions& options, DefineNames& names);
  ~SafeStream();
  SafeStream(const SafeStream&) = delete;
  SafeStream& operator=(const SafeStream&) = delete;

  /// Reads raw file bytes; the first Ctrl-Z ends the text.
  void feed(const unsigned char* data, std::size_t size);
  /// Settles what is held and writes the closing Ctrl-Z.
  void finish();
  /// True at a line start where nothing carries over from the lines before:
  /// a fresh stream's place. From there what follows depends only on the
  /// bytes and the names.
  bool fresh() const;
  /// Takes the place `other` has reached (not its names, rewrite or options).
  void take_place_of(const SafeStream& other);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Runs a whole safe scan over the raw blocks that `next` gives: the
/// progress heading, the text, and the closing Ctrl-Z. `names` starts with
/// what is known before the file (usually nothing) and grows as the file's
/// #define and #include lines are met.
ScanResult safe_scan_blocks(Rewrite& rw, const SafeOptions& options, DefineNames& names,
                            BlockFn next, void* context);

/// As `safe_scan_blocks`, reading through `read` into `buffer`.
ScanResult safe_scan_source(Rewrite& rw, const SafeOptions& options, DefineNames& names,
                            ReadFn read, void* context, unsigned char* buffer,
                            std::size_t capacity);

/// As `safe_scan_blocks`, for the front end: the rewrite that `setup`
/// describes, its counts added to `counters`.
ScanResult safe_rewrite_blocks(const RewriteSetup& setup, const SafeOptions& options,
                               DefineNames& names, BlockFn next, void* context,
                               RunCounters& counters);

/// As `safe_scan_source`, for the front end.
ScanResult safe_rewrite_stream(const RewriteSetup& setup, const SafeOptions& options,
                               DefineNames& names, ReadFn read, void* context,
                               unsigned char* buffer, std::size_t capacity,
                               RunCounters& counters);

/// Rewrites raw file bytes in memory by the safe reading, in blocks of
/// `block_size`, with the given version of the fast scanner's masks (none:
/// the best).
RewriteResult safe_rewrite_bytes(std::string_view raw, RunSettings settings,
                                 const SafeOptions& options = {}, std::size_t block_size = 65536,
                                 const ScanImplementation* scanner = nullptr);

}  // namespace voke

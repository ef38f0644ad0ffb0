// The headers that the safe reading reads for their #define names: found as
// the compilers find them, each read once a run, and a header that is not
// found named once for each file that includes it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rewrite/safe_scanner.h"
#include "voke/sink.h"

namespace voke {

/// A header's identity (device and inode, or volume and file index): one
/// file however its name is spelt (`a.ch`, `./a.ch`, `../inc/a.ch`).
using HeaderKey = std::pair<std::uint64_t, std::uint64_t>;

/// One #include of a header, in the order the header has them: a header
/// found (`key`), or one not found (`missing`, its name as written).
struct IncludeStep {
  bool found;
  HeaderKey key;
  std::string missing;
  std::string why;  ///< the system's reason when it is there but cannot be read
};

/// What one header gives by itself: its own names, and its includes (whose
/// names it gives too), each header once.
struct HeaderNames {
  std::vector<std::string> names;
  std::vector<IncludeStep> steps;
  std::set<std::string> missing_set;  ///< the headers of `steps` not found
  std::set<HeaderKey> included;       ///< and those found
  bool keep_all = false;
};

/// The run's headers, shared by its files (and so by its threads).
struct HeaderSearch {
  /// Searched after the includer's directory and the file's: each --include
  /// DIR in order, then the directories of the INCLUDE variable.
  std::vector<std::string> dirs;
  std::mutex lock;
  std::map<HeaderKey, HeaderNames> read;  ///< by the file found
  std::size_t bytes = 0;                    ///< of the names held in `read`
  /// The directories looked in, each listed once: the names in it by their
  /// folded case, each list in byte order.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> listings;
};

/// The most bytes of names the run holds for its headers; a header read past
/// it gives no names, and its files keep every code word as written.
inline constexpr std::size_t kMaxHeaderNameBytes = std::size_t{64} << 20;

/// The search directories: `include_dirs`, then those that `include_env`
/// (INCLUDE's value, or null) lists, split at ';', and on POSIX at ':' too
/// (on Windows ':' follows a drive letter).
std::vector<std::string> header_dirs(const std::vector<std::string>& include_dirs,
                                     const char* include_env);

/// The headers as seen from one tidied file.
struct FileHeaders {
  HeaderSearch* search = nullptr;
  std::string file;  ///< the file's name, as messages give it
  ByteSink* errors = nullptr;
  std::set<std::string> reported;
  std::set<HeaderKey> merged;  ///< headers whose names the file has taken in
};

/// An `IncludeFn` whose context is a FileHeaders.
bool include_for_file(void* context, std::string_view header, DefineNames& names);

/// The failure line of a header that is not found, without "voke: NAME: ".
std::string header_missing_text(std::string_view header);

/// The failure line of a header that is there but cannot be read, `why` in
/// the system's words.
std::string header_unreadable_text(std::string_view header, std::string_view why);

}  // namespace voke

#include "front/batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "front/block_io.h"
#include "front/file_names.h"
#include "front/indent_stage.h"
#include "front/modes.h"
#include "front/only_case.h"
#include "front/platform.h"
#include "front/reading.h"
#include "front/safe_parallel_run.h"
#include "front/run.h"
#include "front/unified_diff.h"
#include "voke/line_counter.h"
#include "voke/report.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

using Action = BatchOptions::Action;

bool ends_in_prg(std::string_view name) {
  return name.size() >= 4 && equal_ignoring_case(name.substr(name.size() - 4), ".prg");
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

BatchItem failed_item(std::string name, std::string failure) {
  BatchItem item;
  item.name = std::move(name);
  item.failure = std::move(failure);
  return item;
}

// Every regular file below the open directory `dir` (at `path`) whose name
// ends in .prg in any case, in byte order of names within each directory.
// Hidden directories are not entered and links are not followed: each
// directory is opened from its parent, never through a link, so a walk
// never leaves the tree nor goes round in a loop. `root` is the length of
// the directory named, in each path.
void walk(const Directory& dir, const std::string& path, std::size_t root,
          std::vector<BatchItem>& items) {
  std::vector<DirEntry> entries;
  if (!read_directory(dir, entries)) {
    items.push_back(failed_item(path, "cannot read directory: " + describe(last_error())));
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& e : entries) {
    std::string sub = join(path, e.name);
    if (e.kind == EntryKind::directory && !e.name.starts_with('.')) {
      Directory child;
      if (!open_subdirectory(dir, e.name, child)) {
        items.push_back(failed_item(sub, "cannot read directory: " + describe(last_error())));
        continue;
      }
      walk(child, sub, root, items);
    } else if (e.kind == EntryKind::regular && ends_in_prg(e.name)) {
      BatchItem item;
      item.name = sub;
      item.path = std::move(sub);
      item.walked = true;
      item.root = root;
      // By the file's status, not the inode a directory lists: on some file
      // systems (overlays) the two differ. Asked through the directory, so
      // the path is not looked up again.
      FileStatus st;
      if (status_at(dir, e.name, st, false) && st.regular) item.identity = {st.device, st.inode};
      items.push_back(std::move(item));
    }
  }
}

}  // namespace

std::vector<BatchItem> plan_batch(const std::vector<std::string>& args,
                                  const BatchOptions& options) {
  std::vector<BatchItem> items;
  Session session;  // each directory the lookup searches is read once
  bool stdin_named = false;
  for (const std::string& arg : args) {
    if (arg == "-" && options.action != Action::in_place) {
      BatchItem item;
      item.name = options.stdin_name;
      item.path = arg;
      item.is_stdin = true;
      // Read once: read again, it would give nothing.
      if (stdin_named) item.note = "the same file as " + options.stdin_name + ", done once";
      stdin_named = true;
      items.push_back(std::move(item));
      continue;
    }
    FileStatus st;
    const SystemError error = name_status(arg, st);
    if (error == 0) {
      if (st.directory) {
        // The directory named is followed when it is a link, as a file is.
        Directory top;
        if (!open_directory(arg, top)) {
          items.push_back(failed_item(arg, "cannot read directory: " + describe(last_error())));
        } else {
          walk(top, arg, arg.size(), items);
        }
        continue;
      }
      BatchItem item;
      item.name = arg;
      item.path = arg;
      // A pipe or a device may never end, and has no text to compare or
      // keep as a backup; only the filter reads one, as it comes.
      if (!st.regular && !options.streams) item.failure = "not a regular file";
      items.push_back(std::move(item));
      continue;
    }
    if (!is_missing(error)) {
      items.push_back(failed_item(arg, describe(error)));
      continue;
    }
    // Not there as typed: the classic lookup, extension PRG and any case.
    const InputNames names = input_names(arg);
    const FoundInput found =
        find_input(names.built, names.typed, session, trailing_dots_trimmed(arg));
    if (found.name.empty()) {
      const std::string name = !found.seen.empty() ? found.seen : names.typed;
      items.push_back(failed_item(name, not_found_reason(name, found.error)));
      continue;
    }
    BatchItem item;
    item.name = found.name;
    item.path = found.name;
    items.push_back(std::move(item));
  }
  for (BatchItem& item : items) {
    FileStatus link;
    if (item.failure.empty() && !item.walked && !item.is_stdin &&
        options.action == Action::in_place && link_status(item.path, link) && link.link) {
      // Rewriting through a link named: the file it leads to is replaced,
      // with its temporary file and backup beside it, and the link stays.
      item.path = resolved_path(item.path);
      if (item.path.empty()) item.failure = "cannot follow the link: " + describe(last_error());
    }
  }

  // A file named twice, or by two names (a hard link, a walk and a name),
  // is done once: two rewrites of one file at once would lose its text.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> seen;
  std::vector<BatchItem> unique;
  for (BatchItem& item : items) {
    FileStatus st;
    // By the file's status, not the inode a directory lists: on some file
    // systems (overlays) the two differ. The walk has asked already.
    if (item.failure.empty() && !item.is_stdin && item.identity.second == 0 &&
        name_status(item.path, st) == 0) {
      item.identity = {st.device, st.inode};
    }
    if (item.failure.empty() && item.identity.second != 0) {
      const auto [at, fresh] = seen.emplace(item.identity, item.name);
      if (!fresh) {
        // A file found again by a walk is simply not done again; one named
        // again is said, but as no failure: it is done under its first name.
        if (item.walked) continue;
        item.note = "the same file as " + at->second + ", done once";
      }
    }
    unique.push_back(std::move(item));
  }
  if (options.action != Action::in_place || options.no_backup) return unique;

  // Backups: one that would take the place of a file of the run, or of
  // another file's backup, would destroy a text; such a file is left alone.
  // Each name also by its directory, as a file, and its name there, so
  // that "a.PRG", "./a.PRG" and a link followed to its full path meet.
  std::map<std::string, std::string, std::less<>> directory_keys;
  const auto place_of = [&directory_keys](const std::string& path) {
    const auto [dir, base] = split_path(path);
    auto known = directory_keys.find(dir);
    if (known == directory_keys.end()) {
      FileStatus st;
      std::string key = "p" + std::string(dir);
      if (name_status(dir.empty() ? std::string(".") : std::string(dir), st) == 0) {
        key = "i" + std::to_string(st.device) + ":" + std::to_string(st.inode);
      }
      known = directory_keys.emplace(std::string(dir), std::move(key)).first;
    }
    return known->second + "/" + std::string(base);
  };
  std::set<std::string> inputs;
  std::set<std::string> input_places;
  for (const BatchItem& item : unique) {
    if (item.failure.empty() && item.note.empty()) {
      inputs.insert(item.path);
      input_places.insert(place_of(item.path));
    }
  }
  std::map<std::string, std::string> backups;
  for (BatchItem& item : unique) {
    if (!item.failure.empty() || !item.note.empty()) continue;
    item.backup = backup_name_for(item.path);
    if (item.backup == item.path && item.name != item.path) {
      // A link to a file that is its backup name (X.PRG -> X.BAK).
      item.failure =
          "is the same file as its backup " + backup_name_for(item.name) + "; nothing changed";
    } else if (item.backup == item.path) {
      item.failure = "would be its own backup; use --no-backup";
    } else if (inputs.count(item.backup) != 0 || input_places.count(place_of(item.backup)) != 0) {
      item.failure = "its backup " + item.backup + " is a file of this run; left as it is";
    } else if (const auto [at, fresh] = backups.emplace(place_of(item.backup), item.name);
               !fresh) {
      item.failure = "its backup " + item.backup + " is also that of " + at->second +
                     "; left as it is";
    }
  }
  return unique;
}

namespace {

// What one file gave: the kind of result, and the bytes for standard output
// and standard error, printed in the list's order once all before are.
struct Outcome {
  enum class Kind { unchanged, changed, failed, noted } kind = Kind::failed;
  std::string out;
  std::string err;
  bool memory_short = false;  // failed for want of memory, nothing changed
};

// A name as standard output shows it: escaped on a terminal, byte for byte
// anywhere else, where scripts read it.
std::string shown(const BatchOptions& options, const std::string& name) {
  return options.out_terminal ? terminal_safe(name) : name;
}

void add_failure(Outcome& o, std::string_view name, std::string_view what) {
  o.kind = Outcome::Kind::failed;
  o.err += "voke: ";
  o.err += name;
  o.err += ": ";
  o.err += what;
  o.err += '\n';
}

// Where one file's results go on standard output: into its outcome until
// every file before it is printed, then straight out while the printer
// waits for this one (a diff of a large file need not be held whole).
struct Pool;
struct OutputTurn {
  Pool* pool = nullptr;  // none: always into the outcome
  std::size_t index = 0;
  bool mine = false;
  std::string* held = nullptr;
  bool* streamed = nullptr;  // set once a byte went straight out
};

bool flush_in_turn(void* context, const unsigned char* data, std::size_t size);

// Reads a file from its start by offset, handing each raw block to the
// only-case merge as it is read; remembers the error of a failed read.
struct FileReader {
  FileHandle fd = kNoFile;
  std::uint64_t offset = 0;
  OnlyCase* tee = nullptr;
  SystemError error = 0;
  Indenter* indenter = nullptr;  // --indent: shown the stored text
};

// Hands a raw block to those that want the stored text as it is read.
void show_raw(FileReader& r, const unsigned char* buffer, long got) {
  if (got <= 0) return;
  if (r.tee != nullptr) only_case_raw(*r.tee, buffer, static_cast<std::size_t>(got));
  if (r.indenter != nullptr) indent_stored(*r.indenter, buffer, static_cast<std::size_t>(got));
}

long read_pass_block(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& r = *static_cast<FileReader*>(context);
  const long got = read_at(r.fd, buffer, capacity, r.offset);
  if (got < 0) {
    r.error = last_error();
    return -1;
  }
  r.offset += static_cast<std::uint64_t>(got);
  show_raw(r, buffer, got);
  return got;
}

// A stream that cannot seek (standard input) is read as it comes.
long read_stream_block(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& r = *static_cast<FileReader*>(context);
  const long got = read_some(r.fd, buffer, capacity);
  if (got < 0) {
    r.error = last_error();
    return -1;
  }
  show_raw(r, buffer, got);
  return got;
}

// What one pass of the rewrite over one file owns: its read buffer, the
// sink of the rewritten text when --only-case merges it with the raw bytes,
// the merge, and the rewrite with its counts.
struct FilePass {
  // The scanner reads the text in place with wide loads: a buffer on a
  // cache-line boundary keeps them from splitting lines.
  struct alignas(64) InBuffer {
    unsigned char bytes[kScanBufferSize];
  };
  std::unique_ptr<InBuffer> in_buffer_block = std::make_unique_for_overwrite<InBuffer>();
  unsigned char* in_buffer = in_buffer_block->bytes;
  std::unique_ptr<unsigned char[]> text_buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  ByteSink text{text_buffer.get(), 0, kBlockSize, only_case_flush, nullptr};
  OnlyCase merge;
  FileReader reader;
  RunCounters counters;
};

// How a pass ended: done, failed (the file could not be read, or a long
// word could not be kept; `why` says which), or stopped by its output.
enum class PassEnd { done, failed, stopped };

// Rewrites the whole file on `fd` from its start into `into`, merged with
// the raw bytes under --only-case. `console` takes the running counter, or
// nothing when null. Stops early when `into` fails (a comparison that found
// a difference, a failed write).
// How a pass lays its text out: the re-indentation asked for, and where
// the lines that don't balance are named, as the file `name`.
struct PassLayout {
  IndentStyle style;
  ByteSink* messages = nullptr;
  std::string_view name;
  const ReadingChoice* reading = nullptr;  // null: the classic reading
};

// Runs the rewrite by the reading chosen: the safe one names what it
// keeps on `messages`.
ScanResult read_by(const PassLayout& layout, const RewriteSetup& setup, ReadFn read,
                   void* context, unsigned char* buffer, std::size_t capacity,
                   RunCounters& counters) {
  if (layout.reading == nullptr) {
    return rewrite_stream(setup, read, context, buffer, capacity, counters);
  }
  return read_file_source(setup, *layout.reading, std::string(layout.name), layout.messages,
                          read, context, buffer, capacity, counters);
}

PassEnd rewrite_pass(FilePass& pass, FileHandle fd, bool seekable, const RunSettings& settings,
                     bool only_case, ByteSink& into, ByteSink* console, std::string& why,
                     const PassLayout& layout = {}) {
  RewriteSetup setup;
  setup.settings = settings;
  // A word longer than memory should hold waits in a file of its own.
  FileSpill spill;
  start_file_spill(spill);
  setup.spill = &spill.spill;
  // Without a console the rewrite makes no counter text at all.
  std::optional<LineCounter> counter;
  if (console != nullptr) setup.counter = &counter.emplace(*console);
  pass.counters = RunCounters{};
  pass.reader = FileReader{fd, 0, nullptr, 0};
  // The text goes through the merge with the raw bytes (--only-case), then
  // the re-indentation (--indent), into `into`.
  IndentedSink indented;
  // The stored text the indentation waits for while the scan holds a long word.
  FileSpill stored_spill;
  start_file_spill(stored_spill);
  ByteSink* text_out = &into;
  if (layout.style.width != 0) {
    indented_sink_begin(indented, layout.style, into, layout.messages, layout.name, kBlockSize,
                        &stored_spill.spill);
    text_out = &indented.input;
    pass.reader.indenter = &indented.indenter;
  }
  // The raw bytes the merge waits for while the scan holds a long word.
  FileSpill merge_spill;
  start_file_spill(merge_spill);
  if (only_case) {
    pass.merge = OnlyCase{};
    pass.merge.spill = &merge_spill.spill;
    pass.merge.next = text_out;
    pass.text.context = &pass.merge;
    pass.text.size = 0;
    pass.text.failed = false;
    pass.reader.tee = &pass.merge;
    setup.output = &pass.text;
  } else {
    setup.output = text_out;
  }
  const ReadFn read = seekable ? read_pass_block : read_stream_block;
  // A large file goes on all processors when nothing needs the lines in
  // order as they are made: no re-indentation (a line's depth depends on
  // every line before it), no merge with the raw bytes, no live counter,
  // and the classic reading, or the safe one without re-indentation.
  const bool classic = layout.reading == nullptr || layout.reading->reading == Reading::classic;
  const bool threaded_reading = classic || (kSafeOnThreads && layout.style.width == 0);
  ParallelLayout threads{};
  threads.workers = 0;
  IndentStage indenting;
  if (seekable && threaded_reading && !only_case && console == nullptr) {
    threads = parallel_layout_for(regular_file_size(fd), available_processors());
    if (threads.workers != 0 && layout.style.width != 0) {
      // The lines of each chunk are indented beside its scan; only the
      // levels go in order. The stage is shown the stored text itself.
      indent_stage_begin(indenting, indented, layout.style);
      threads.stage = &indenting.stage;
      pass.reader.indenter = nullptr;
    }
  }
  const ScanResult result =
      threads.workers != 0
          ? read_file_parallel(setup, layout.reading != nullptr ? *layout.reading : ReadingChoice{},
                               std::string(layout.name), layout.messages, read, &pass.reader,
                               threads, pass.counters)
          : read_by(layout, setup, read, &pass.reader, pass.in_buffer, kScanBufferSize,
                    pass.counters);
  if (result == ScanResult::read_failed) {
    why = "read error: " + describe(pass.reader.error);
    return PassEnd::failed;
  }
  if (spill.failed || stored_spill.failed || merge_spill.failed) {
    why = spill.failed ? spill.why : stored_spill.failed ? stored_spill.why : merge_spill.why;
    return PassEnd::failed;
  }
  if (only_case) {
    sink_drain(pass.text);
    // The scan stops at a Ctrl-Z; the bytes after it stay as stored.
    while (!into.failed) {
      const long got = read(&pass.reader, pass.in_buffer, kScanBufferSize);
      if (got == 0) break;
      if (got < 0) {
        why = "read error: " + describe(pass.reader.error);
        return PassEnd::failed;
      }
    }
  }
  if (layout.style.width != 0) indented_sink_end(indented);
  if (stored_spill.failed || merge_spill.failed) {
    why = stored_spill.failed ? stored_spill.why : merge_spill.why;
    return PassEnd::failed;
  }
  sink_drain(into);
  return into.failed ? PassEnd::stopped : PassEnd::done;
}

// Compares the text it is given with the stored bytes, stopping at the
// first difference.
struct Comparison {
  FileHandle fd = kNoFile;
  std::uint64_t offset = 0;
  bool differs = false;
  SystemError error = 0;
  std::unique_ptr<unsigned char[]> stored =
      std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
};

bool compare_block(void* context, const unsigned char* data, std::size_t size) {
  auto& c = *static_cast<Comparison*>(context);
  while (size != 0) {
    const long got = read_at(c.fd, c.stored.get(), std::min(size, kBlockSize), c.offset);
    if (got < 0) {
      c.error = last_error();
      return false;
    }
    const auto n = static_cast<std::size_t>(got);
    if (n == 0 || std::memcmp(c.stored.get(), data, n) != 0) {
      c.differs = true;
      return false;
    }
    c.offset += n;
    data += n;
    size -= n;
  }
  return true;
}

// Writes the text to the temporary file, remembering the error of a failed write.
struct FileWriter {
  FileHandle fd = kNoFile;
  SystemError error = 0;
};

bool write_block(void* context, const unsigned char* data, std::size_t size) {
  auto& w = *static_cast<FileWriter*>(context);
  if (write_all(w.fd, data, size)) return true;
  w.error = last_error() != 0 ? last_error() : kNoSpace;
  return false;
}

struct Descriptor {
  FileHandle fd = kNoFile;
  Descriptor() = default;
  explicit Descriptor(FileHandle file) : fd(file) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd != kNoFile) close_file(fd);
  }
};

// The directory a worker's files are in, opened once for all the files of
// that directory it does one after another.
struct DirectoryCache {
  std::string key;  // the directory part of the files' paths, and how it was opened
  std::unique_ptr<Directory> dir;
};

// Opens the directory part `dir_part` of the item's path: a walked file's
// as the walk did (the directory named, then each one below it from its
// parent, never through a link, so a directory swapped for a link since the
// walk leads nowhere), another's as named. Null with `error` set, and
// `changed` when a directory of the walk is no longer one.
std::unique_ptr<Directory> open_item_directory(const BatchItem& item, std::string_view dir_part,
                                               SystemError& error, bool& changed) {
  changed = false;
  auto dir = std::make_unique<Directory>();
  const std::size_t root = item.walked ? std::min(item.root, dir_part.size()) : dir_part.size();
  const std::string top(dir_part.substr(0, root));
  if (!open_directory(top.empty() ? "." : top, *dir)) {
    error = last_error();
    return nullptr;
  }
  for (std::string_view rest = dir_part.substr(root); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    auto next = std::make_unique<Directory>();
    if (!open_subdirectory(*dir, part, *next)) {
      error = last_error();
      FileStatus st;
      changed = status_at(*dir, part, st, false) && (st.link || !st.directory);
      return nullptr;
    }
    dir = std::move(next);
  }
  return dir;
}

// Everything one file's run owns: the open input, the pass of the rewrite,
// the comparison and the output buffer, and what it gives.
struct FileRun {
  FileRun(const BatchItem& i, const BatchOptions& o, const OutputFiles& f, DirectoryCache& d,
          OutputTurn& t)
      : item(i), options(o), outputs(f), turn(t), dirs(d) {}
  const BatchItem& item;
  const BatchOptions& options;
  const OutputFiles& outputs;
  OutputTurn& turn;
  Outcome outcome;
  DirectoryCache& dirs;
  const Directory* dir = nullptr;  // the file's: every name of the run is reached through it
  std::string base;                // the file's name in it
  Descriptor input;
  FileStatus input_stat = {};
  FileStatus input_link = {};  // the name itself, not followed
  FilePass pass;
  std::unique_ptr<unsigned char[]> out_buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  std::string console_text;  // --verbose: the counter and report
  ReadingChoice uncounted_reading;
};

bool open_input(FileRun& run) {
  if (run.item.is_stdin) {
    // Results written into the file read would land in the file checked.
    FileStatus in;
    if (file_status(standard_input(), in) && in.regular &&
        ((run.outputs.out_is_file && same_file(run.outputs.out, in)) ||
         (run.outputs.err_is_file && same_file(run.outputs.err, in)))) {
      add_failure(run.outcome, run.item.name, "input file is output file");
      return false;
    }
    // The comparison reads the stored bytes at offsets: standard input is
    // first copied to an unnamed temporary file, in bounded memory.
    std::string why;
    run.input.fd = copy_to_unnamed_temp(standard_input(), why);
    if (run.input.fd == kNoFile || !file_status(run.input.fd, run.input_stat)) {
      add_failure(run.outcome, run.item.name, why);
      return false;
    }
    return true;
  }
  const auto [dir_part, base] = split_path(run.item.path);
  run.base = std::string(base);
  std::string key(dir_part);
  key += '\0';
  key += run.item.walked ? std::to_string(run.item.root) : std::string("named");
  if (run.dirs.dir == nullptr || run.dirs.key != key) {
    run.dirs.dir.reset();
    SystemError error = 0;
    bool changed = false;
    run.dirs.dir = open_item_directory(run.item, dir_part, error, changed);
    if (run.dirs.dir == nullptr) {
      add_failure(run.outcome, run.item.name,
                  changed ? std::string("changed during the run; nothing replaced")
                          : not_found_reason(run.item.name, error));
      return false;
    }
    run.dirs.key = std::move(key);
  }
  run.dir = run.dirs.dir.get();
  // A walked file, and one rewritten in place (a link named was resolved
  // when the list was made), is opened only while its name is no link: one
  // put there meanwhile would lead out of the tree, or the swap would
  // replace the link.
  const bool no_link = run.item.walked || run.options.action == Action::in_place;
  run.input.fd = open_input_at(*run.dir, run.base, run.input_stat, false, !no_link);
  if (run.input.fd == kNoFile) {
    const SystemError error = last_error();
    FileStatus named;
    const bool there = status_at(*run.dir, run.base, named, false);
    if (there && no_link && named.link) {
      add_failure(run.outcome, run.item.name, "changed during the run; nothing replaced");
      return false;
    }
    // A socket does not open at all.
    const bool socket = there && status_at(*run.dir, run.base, named, true) && !named.regular &&
                        !named.directory && !is_missing(error);
    add_failure(run.outcome, run.item.name,
                socket ? std::string("not a regular file")
                       : not_found_reason(run.item.name, error));
    return false;
  }
  if (run.input_stat.directory) {
    add_failure(run.outcome, run.item.name, describe(kIsADirectory));
    return false;
  }
  if (!run.input_stat.regular) {
    add_failure(run.outcome, run.item.name, "not a regular file");
    return false;
  }
  // Standard output or error going into the file would write the results
  // into the text being read or rewritten.
  if ((run.outputs.out_is_file && same_file(run.outputs.out, run.input_stat)) ||
      (run.outputs.err_is_file && same_file(run.outputs.err, run.input_stat))) {
    add_failure(run.outcome, run.item.name, "input file is output file");
    return false;
  }
  // Opened without following a link, the name is the file itself.
  if (no_link) {
    run.input_link = run.input_stat;
  } else if (!status_at(*run.dir, run.base, run.input_link, false)) {
    add_failure(run.outcome, run.item.name, "changed during the run; nothing replaced");
    return false;
  }
  return true;
}

// Where a pass names the lines that don't balance (--indent): the file's
// own messages, printed with its results.
struct Messages {
  explicit Messages(std::string& text)
      : sink{buffer, 0, sizeof buffer, flush_to_string, &text} {}
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
  ~Messages() { sink_drain(sink); }
  unsigned char buffer[1024] = {};
  ByteSink sink;
};

PassLayout layout_of(FileRun& run, Messages* messages) {
  const ReadingChoice* reading = run.options.reading;
  if (messages == nullptr && reading != nullptr) {
    // A first pass that a second one follows: the file's kept text is
    // counted by the second.
    run.uncounted_reading = *reading;
    run.uncounted_reading.kept_text_files = nullptr;
    reading = &run.uncounted_reading;
  }
  return PassLayout{run.options.indent, messages != nullptr ? &messages->sink : nullptr,
                    run.item.name, reading};
}

// True when the rewritten text differs from the stored bytes; false with a
// failure in the outcome when the file could not be read. `messages` takes
// what the indentation says, when this pass is the file's only one.
bool differs(FileRun& run, bool& failed, Messages* messages = nullptr) {
  failed = false;
  Comparison comparison;
  comparison.fd = run.input.fd;
  ByteSink into{run.out_buffer.get(), 0, kBlockSize, compare_block, &comparison};
  unsigned char console_buffer[4096];
  ByteSink console{console_buffer, 0, sizeof console_buffer, flush_to_string, &run.console_text};
  run.console_text.clear();
  std::string why;
  const PassEnd end = rewrite_pass(run.pass, run.input.fd, true, run.options.settings,
                                   run.options.only_case, into,
                                   run.options.verbose ? &console : nullptr, why,
                                   layout_of(run, messages));
  sink_drain(console);
  if (end == PassEnd::failed || comparison.error != 0) {
    add_failure(run.outcome, run.item.name,
                comparison.error != 0 ? "read error: " + describe(comparison.error) : why);
    failed = true;
    return false;
  }
  if (comparison.differs) return true;
  // Stored bytes beyond the rewritten text (after a Ctrl-Z) would go.
  unsigned char extra;
  const long got = read_at(run.input.fd, &extra, 1, comparison.offset);
  if (got < 0) {
    add_failure(run.outcome, run.item.name, "read error: " + describe(last_error()));
    failed = true;
    return false;
  }
  return got > 0;
}

// A text in memory read as a file, a block at a time.
struct MemoryText {
  const std::string& text;
  std::size_t at;
};

long read_memory_text(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& m = *static_cast<MemoryText*>(context);
  const std::size_t n = std::min({capacity, kBlockSize, m.text.size() - m.at});
  std::copy_n(reinterpret_cast<const unsigned char*>(m.text.data()) + m.at, n, buffer);
  m.at += n;
  return static_cast<long>(n);
}

// Files up to this size are read whole and rewritten in memory: one read,
// one scan and one comparison. Larger ones stream through in blocks.
constexpr std::uint64_t kInMemory = std::uint64_t{8} << 20;

// Re-indented, a line can gain up to 65 levels (64, and one for a continued
// statement) of up to 8 bytes: a small file of short lines nested deep
// grows a hundredfold. Such a file streams, so the text held in memory
// stays within this.
constexpr std::uint64_t kIndentedInMemory = 4 * kInMemory;
constexpr std::uint64_t kMostLevelsOfALine = 65;
// The largest output buffer whose lines the scan notes for the indenter.
constexpr std::size_t kMostNoted = std::size_t{4} << 20;

// The whole text of a small file and what the rewrite makes of it.
struct InMemory {
  std::string raw;
  std::string text;  // what the run would store
  RewriteResult rewrite;
};

// Reads a small file whole and rewrites it; false when the file is large
// (or grew meanwhile) and must stream, or when it could not be read
// (`failed` set, with the failure in the outcome).
bool rewrite_whole(FileRun& run, InMemory& m, bool& failed) {
  failed = false;
  if (run.input_stat.size > kInMemory) return false;
  const auto size = static_cast<std::size_t>(run.input_stat.size);
  m.raw.resize(size + 1);  // one byte more tells that the end was reached
  std::size_t got = 0;
  while (got < m.raw.size()) {
    const long n = read_at(run.input.fd, reinterpret_cast<unsigned char*>(m.raw.data()) + got,
                           m.raw.size() - got, static_cast<std::uint64_t>(got));
    if (n < 0) {
      add_failure(run.outcome, run.item.name, "read error: " + describe(last_error()));
      failed = true;
      return false;
    }
    if (n == 0) break;
    const std::size_t wanted = m.raw.size() - got;
    got += static_cast<std::size_t>(n);
    // A regular file gives less than asked for only at its end.
    if (static_cast<std::size_t>(n) < wanted) break;
  }
  if (got > size) return false;
  m.raw.resize(got);
  if (run.options.indent.width != 0) {
    // A file too small to grow past the bound even if every byte were a
    // line end needs no count of its lines.
    const std::uint64_t per_level = run.options.indent.tab ? 1 : run.options.indent.width;
    const auto grown = [&](std::uint64_t lines) {
      return 2 * std::uint64_t{got} + lines * kMostLevelsOfALine * per_level;
    };
    if (grown(std::uint64_t{got} + 1) > kIndentedInMemory &&
        grown(static_cast<std::uint64_t>(std::count(m.raw.begin(), m.raw.end(), '\n')) + 1) >
            kIndentedInMemory) {
      std::string().swap(m.raw);
      return false;
    }
  }
  // The output goes straight into a buffer that takes the longest text the
  // input can give (every byte an LF that becomes CR LF, and the Ctrl-Z),
  // so it is seldom drained and never grown. A reading that wants more room
  // ahead of what it writes drains it all the same: what it drains is kept
  // (dropped, it lost the start of the text).
  std::string& out = m.rewrite.output;
  out.resize(2 * got + 1);
  std::string drained;
  ByteSink into{reinterpret_cast<unsigned char*>(out.data()), 0, out.size(), flush_to_string,
                &drained};
  // The re-indentation reads its lines from what the scan notes of them
  // (half a byte for each byte of the buffer), unless the text is merged
  // with the stored bytes first (--only-case).
  LineFacts facts;
  const bool noted = run.options.indent.width != 0 && !run.options.only_case &&
                     indent_reads_facts() && out.size() <= kMostNoted;
  if (noted) {
    facts.base = into.data;
    facts.words.assign(line_facts_words(out.size()), LineFacts::Word{});
    into.facts = &facts;
  }
  unsigned char console_buffer[4096];
  ByteSink console{console_buffer, 0, sizeof console_buffer, flush_to_string,
                   &m.rewrite.console};
  RewriteSetup setup;
  setup.settings = run.options.settings;
  setup.output = &into;
  // Only --verbose shows the counter; without it none is made.
  std::optional<LineCounter> counter;
  if (run.options.verbose) setup.counter = &counter.emplace(console);
  MemoryText input{m.raw, 0};
  m.rewrite.counters = RunCounters{};
  {
    Messages messages(run.outcome.err);
    read_by(PassLayout{{}, &messages.sink, run.item.name, run.options.reading}, setup,
            read_memory_text, &input, run.pass.in_buffer, kScanBufferSize, m.rewrite.counters);
  }
  sink_drain(console);
  out.resize(into.size);
  if (!drained.empty()) out.insert(0, drained);
  if (run.options.only_case) out = only_case_text(m.raw, out);
  if (run.options.indent.width != 0) {
    std::string messages;
    // A drained buffer was filled more than once: its notes are of no use.
    m.text = indent_bytes(out, m.raw, run.options.indent, &messages, run.item.name,
                          noted && drained.empty() ? &facts : nullptr);
    run.outcome.err += messages;
  } else {
    m.text = std::move(out);
  }
  return true;
}

void check_one(FileRun& run) {
  InMemory m;
  bool failed;
  bool changes;
  if (rewrite_whole(run, m, failed)) {
    changes = m.text != m.raw;
  } else {
    if (failed) return;
    Messages messages(run.outcome.err);
    changes = differs(run, failed, &messages);
    if (failed) return;
  }
  run.outcome.kind = changes ? Outcome::Kind::changed : Outcome::Kind::unchanged;
  if (changes) run.outcome.out = shown(run.options, run.item.name) + "\n";
}

// The name a diff header gives a file: relative to the current directory
// when it lies below it, and otherwise its absolute path without the
// leading slash, so that "patch -p1" and "git apply" run in / apply it.
// Names such as "../x.prg", which patch refuses, never appear.
std::string diff_path(const std::string& name) {
  std::string_view path = name;
  const bool outward = path.starts_with('/') || path == ".." || path.starts_with("../") ||
                       path.find("/../") != std::string_view::npos;
  if (!outward) {
    while (path.starts_with("./")) path.remove_prefix(2);
    return std::string(path);
  }
  const auto [dir, base] = split_path(name);
  std::string absolute = resolved_path(dir.empty() ? "." : std::string(dir));
  if (absolute.empty()) return name;
  if (!absolute.ends_with('/')) absolute += '/';
  absolute += base;
  std::string here = resolved_path(".");
  if (!here.ends_with('/')) here += '/';
  if (absolute.starts_with(here)) return absolute.substr(here.size());
  return absolute.substr(1);
}

void diff_one(FileRun& run) {
  const std::string name = run.item.is_stdin ? run.item.name : diff_path(run.item.name);
  run.turn.held = &run.outcome.out;
  ByteSink out{run.out_buffer.get(), 0, kBlockSize, flush_in_turn, &run.turn};
  const ReadingChoice* reading = run.options.reading;
  if (run.input_stat.size >= kParallelMinSize && !run.options.only_case &&
      run.options.indent.width == 0 && (reading == nullptr || reading->reading == Reading::classic)) {
    // A large file: the diff follows the chunks of the scan, in bounded memory.
    std::string why;
    const DiffEnd end = diff_file_parallel(run.options.settings,
                                           reading != nullptr ? *reading : ReadingChoice{},
                                           run.input.fd, name, out, why);
    sink_drain(out);
    if (end == DiffEnd::failed) {
      // What was held is dropped; whole hunks already shown stay shown.
      run.outcome.out.clear();
      add_failure(run.outcome, run.item.name, why);
      return;
    }
    run.outcome.kind = end == DiffEnd::same ? Outcome::Kind::unchanged : Outcome::Kind::changed;
    return;
  }
  std::string stored;
  for (std::uint64_t at = 0;;) {
    const long got = read_at(run.input.fd, run.out_buffer.get(), kBlockSize, at);
    if (got == 0) break;
    if (got < 0) {
      add_failure(run.outcome, run.item.name, "read error: " + describe(last_error()));
      return;
    }
    stored.append(reinterpret_cast<const char*>(run.out_buffer.get()),
                  static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  std::string rewritten;
  ByteSink into{run.out_buffer.get(), 0, kBlockSize, flush_to_string, &rewritten};
  std::string why;
  Messages messages(run.outcome.err);
  if (rewrite_pass(run.pass, run.input.fd, true, run.options.settings, run.options.only_case, into,
                   nullptr, why, layout_of(run, &messages)) != PassEnd::done) {
    add_failure(run.outcome, run.item.name, why);
    return;
  }
  const bool changes = write_unified_diff(out, name, stored, rewritten);
  sink_drain(out);
  run.outcome.kind = changes ? Outcome::Kind::changed : Outcome::Kind::unchanged;
}

// --verbose: the classic counter and report of the file.
void report(FileRun& run, std::string_view console_text, const RunCounters& counters) {
  unsigned char buffer[4096];
  ByteSink console{buffer, 0, sizeof buffer, flush_to_string, &run.outcome.out};
  // Each report after its file's name, so a run of many files tells which.
  const std::string heading = shown(run.options, run.item.name) + ":\n";
  sink_write(console, heading.data(), heading.size());
  sink_write(console, console_text.data(), console_text.size());
  print_statistics(console, counters, run.options.settings);
  sink_drain(console);
}

// The temporary file of one file's run, beside the file: removed when the
// run stops before the swap, as long as the name still leads to it.
struct Temp {
  Temp(const Directory& dir, Interrupts* signals) : dir_fd(dir), interrupts(signals) {}
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp() {
    if (fd != kNoFile) close_file(fd);
    if (armed) remove_if_same(dir_fd, name, file);
    if (key >= 0) interrupts->forget(key);
  }
  // Makes the file and registers it, so that a signal that ends the run
  // removes it too; with the interrupts' lock held across both, no signal
  // can end the run in between. False with the failure in last_error().
  bool make(const std::string& stem) {
    std::shared_lock<SwapLock> held;
    if (interrupts != nullptr) held = std::shared_lock(interrupts->lock);
    fd = create_unique_temp(dir_fd, stem, name);
    if (fd == kNoFile) return false;
    if (!file_status(fd, file)) {
      const SystemError error = last_error();
      close_file(fd);
      fd = kNoFile;
      remove_at(dir_fd, name);
      failure = error;
      return false;
    }
    armed = true;
    if (interrupts != nullptr) key = interrupts->add_held(dir_fd, name, file);
    return true;
  }
  // Forgets the file while the caller holds the interrupts' lock.
  void forget_held() {
    if (key >= 0) interrupts->forget_held(key);
    key = -1;
  }
  const Directory& dir_fd;
  Interrupts* interrupts;
  int key = -1;
  FileHandle fd = kNoFile;
  std::string name;
  FileStatus file = {};
  bool armed = false;
  SystemError failure = 0;  // why `make` failed, when not last_error()
};

// Swaps the closed temporary file in for the file: with a backup, one
// rename puts the old text in the older backup's place (or leaves both),
// then the temporary file takes the name; without, one rename replaces the
// file. Each step acts on a name only while it still leads to the file this
// run read or wrote, and only when nothing wrote into the input meanwhile
// (an editor that keeps it open would lose what it wrote). False with the
// failure in the outcome.
bool swap_in(FileRun& run, Temp& temp) {
  const BatchItem& item = run.item;
  const Directory& dir = *run.dir;
  const std::string& base = run.base;
  const std::string shown_temp = std::string(split_path(item.path).first) + temp.name;
  // No SignalHold here: the signals that stop a run are held off on every
  // thread of the batch already, and looked at only between files.
  const auto unchanged = [&] {
    return name_is(dir, base, run.input_link) && name_is(dir, temp.name, temp.file) &&
           unchanged_since(run.input.fd, run.input_stat);
  };
  if (!unchanged()) {
    add_failure(run.outcome, item.name, "changed during the run; nothing replaced");
    return false;
  }
  // The input is read no more: closed before the renames, since Windows
  // renames neither onto nor away a file that is still open.
  close_file(run.input.fd);
  run.input.fd = kNoFile;
  if (run.options.no_backup) {
    if (!rename_replacing(dir, temp.name, base)) {
      add_failure(run.outcome, item.name,
                  "cannot rename " + shown_temp + " to " + item.path + ": " +
                      describe(last_error()));
      return false;
    }
    temp.armed = false;
    // The rename itself must reach the disk too, or a crash could bring
    // back the name without the new text.
    if (!sync_directory(dir)) {
      add_failure(run.outcome, item.name,
                  "rewritten, but its directory cannot be flushed: " + describe(last_error()));
      return false;
    }
    return true;
  }
  const std::string backup_base(split_path(item.backup).second);
  if (!rename_replacing(dir, base, backup_base)) {
    add_failure(run.outcome, item.name,
                "cannot rename to " + item.backup + ": " + describe(last_error()));
    return false;
  }
  if (!name_is(dir, temp.name, temp.file)) {
    temp.armed = false;
    add_failure(run.outcome, item.name,
                "changed during the run; the old text is " + item.backup);
    return false;
  }
  if (!rename_no_replace(dir, temp.name, dir, base)) {
    temp.armed = false;  // it holds the new text, and the old one is the backup
    add_failure(run.outcome, item.name,
                "cannot rename " + shown_temp + " to " + item.path + ": " +
                    describe(last_error()) + "; the old text is " + item.backup +
                    ", the new one " + shown_temp);
    return false;
  }
  temp.armed = false;
  return true;
}

void in_place_one(FileRun& run) {
  const BatchItem& item = run.item;
  const BatchOptions& options = run.options;
  if (!options.no_backup) {
    // Renaming the input onto a backup name that leads to the input itself
    // would leave no name holding the old text.
    const std::string backup_base(split_path(item.backup).second);
    FileStatus backup_stat;
    // (A second name of the input at the backup's is the input either way;
    // only an input reached through a link has two files to look for.)
    if ((status_at(*run.dir, backup_base, backup_stat, true) &&
         same_file(backup_stat, run.input_stat)) ||
        (!same_file(run.input_link, run.input_stat) &&
         status_at(*run.dir, backup_base, backup_stat, false) &&
         same_file(backup_stat, run.input_link))) {
      add_failure(run.outcome, item.name,
                  "is the same file as its backup " + item.backup + "; nothing changed");
      return;
    }
  }
  InMemory m;
  bool failed;
  const bool whole = rewrite_whole(run, m, failed);
  if (failed) return;
  if (whole ? m.text == m.raw : !differs(run, failed)) {
    // Nothing to do: no temporary file, no backup, the file as it was.
    if (failed) return;
    run.outcome.kind = Outcome::Kind::unchanged;
    if (options.verbose) {
      if (whole) {
        report(run, m.rewrite.console, m.rewrite.counters);
      } else {
        report(run, run.console_text, run.pass.counters);
      }
    }
    return;
  }
  // A name near the system's limit leaves room for the temporary suffix.
  const std::string stem = run.base.substr(0, 200);
  Temp temp(*run.dir, options.interrupts);
  if (!temp.make(stem)) {
    add_failure(run.outcome, item.name,
                "cannot create temporary file: " +
                    describe(temp.failure != 0 ? temp.failure : last_error()));
    return;
  }
  // The new file takes the place of the input, so it takes its owner,
  // group, permission bits and ACL, before any text is in it.
  std::string why;
  if (!keep_owner_and_permissions(temp.fd, run.input.fd, run.input_stat, temp.file, why)) {
    add_failure(run.outcome, item.name, why + "; nothing changed");
    return;
  }
  const std::string shown_temp = std::string(split_path(item.path).first) + temp.name;
  RunCounters counters;
  if (whole) {
    if (!write_all(temp.fd, reinterpret_cast<const unsigned char*>(m.text.data()), m.text.size())) {
      add_failure(run.outcome, item.name,
                  "cannot write temporary file " + shown_temp + ": " +
                      describe(last_error() != 0 ? last_error() : kNoSpace));
      return;
    }
    counters = m.rewrite.counters;
    run.console_text = std::move(m.rewrite.console);
  } else {
    FileWriter writer{temp.fd, 0};
    ByteSink into{run.out_buffer.get(), 0, kBlockSize, write_block, &writer};
    unsigned char console_buffer[4096];
    ByteSink console{console_buffer, 0, sizeof console_buffer, flush_to_string,
                     &run.console_text};
    run.console_text.clear();
    Messages messages(run.outcome.err);
    const PassEnd end = rewrite_pass(run.pass, run.input.fd, true, options.settings,
                                     options.only_case, into,
                                     options.verbose ? &console : nullptr, why,
                                     layout_of(run, &messages));
    sink_drain(console);
    if (end == PassEnd::failed) {
      add_failure(run.outcome, item.name, why);
      return;
    }
    if (end == PassEnd::stopped) {
      add_failure(run.outcome, item.name,
                  "cannot write temporary file " + shown_temp + ": " +
                      describe(writer.error));
      return;
    }
    counters = run.pass.counters;
  }
  // The writes took any set-id bit off the file (unless run by root).
  if (!restore_set_id_bits(temp.fd, run.input_stat, why)) {
    add_failure(run.outcome, item.name, why + "; nothing changed");
    return;
  }
  // Without a backup the rename is the only copy of the old text going:
  // the new text must be on the disk before it, or a crash could leave an
  // empty file under the name.
  if (options.no_backup && !flush_to_disk(temp.fd)) {
    add_failure(run.outcome, item.name,
                "cannot flush temporary file " + shown_temp + ": " + describe(last_error()));
    return;
  }
  const FileHandle closing = temp.fd;
  temp.fd = kNoFile;
  if (!close_file(closing)) {
    add_failure(run.outcome, item.name,
                "cannot write temporary file " + shown_temp + ": " + describe(last_error()));
    return;
  }
  // Another run that read this file too (two runs over one tree) swaps
  // it in turn: the second then finds the first's new file under the name
  // and leaves it, rather than renaming it onto the old text's backup.
  // Taken before the signals' lock, so a signal never waits on the other
  // run.
  // An interrupt that had to wait for the scan to end ends the run here.
  if (options.interrupts != nullptr) options.interrupts->poll();
  const SwapTurn swap_turn(run.input.fd);
  {
    // A signal that comes during the swap waits for it to be done; the
    // swaps of the other files go on at the same time.
    std::shared_lock<SwapLock> swapping;
    if (options.interrupts != nullptr) swapping = std::shared_lock(options.interrupts->lock);
    const bool swapped = swap_in(run, temp);
    temp.forget_held();
    if (!swapped) return;
  }
  run.outcome.kind = Outcome::Kind::changed;
  if (options.verbose) {
    report(run, run.console_text, counters);
  } else {
    run.outcome.out = summary_line(shown(options, item.name), counters);
  }
}

Outcome run_one(const BatchItem& item, const BatchOptions& options, const OutputFiles& outputs,
                DirectoryCache& dirs, OutputTurn turn = {}) {
  if (!item.note.empty()) {
    Outcome o;
    o.kind = Outcome::Kind::noted;
    add_failure(o, item.name, item.note);
    o.kind = Outcome::Kind::noted;
    return o;
  }
  if (!item.failure.empty()) {
    Outcome o;
    add_failure(o, item.name, item.failure);
    return o;
  }
  // The message of a file that memory ran short for, made while there is
  // memory: composing it then could fail too.
  Outcome short_of_memory;
  short_of_memory.err.reserve(item.name.size() + 64);
  short_of_memory.memory_short = true;
  try {
    FileRun run(item, options, outputs, dirs, turn);
    if (open_input(run)) {
      switch (options.action) {
        case Action::check:
          check_one(run);
          break;
        case Action::diff:
          diff_one(run);
          break;
        case Action::in_place:
          in_place_one(run);
          break;
      }
    }
    return std::move(run.outcome);
  } catch (const std::exception&) {
    // Memory ran out: this file is left as it is, the others go on. A diff,
    // which holds both texts, says it as diff does.
    add_failure(short_of_memory, item.name,
                options.action == Action::diff ? "memory exhausted" : "out of memory; nothing changed");
    return short_of_memory;
  }
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// No bound on the files at once but the workers'.
constexpr unsigned kAllJobs = static_cast<unsigned>(-1);

// The workers a directory keeps busy: more only wait for its lock.
constexpr std::size_t kWorkersPerDirectory = 4;

// The files in flight: workers take files from the list, and the printer
// waits for each result in turn. Workers stay at most `window` files ahead
// of the printer, so held results stay few. A worker keeps to one
// directory while no other is in it, and takes another where no worker is
// when it can: workers in one directory at once take turns on its lock in
// the kernel for every file made or renamed, and one worker keeps the
// directory open for all its files.
struct Pool {
  Pool(const std::vector<BatchItem>& i, const BatchOptions& o) : items(i), options(o) {
    outputs.out_is_file = file_status(o.out_fd, outputs.out) && outputs.out.regular;
    outputs.err_is_file = file_status(o.err_fd, outputs.err) && outputs.err.regular;
    std::map<std::string_view, std::size_t> numbers;
    group.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      const auto [at, fresh] = numbers.emplace(split_path(items[k].path).first, numbers.size());
      group[k] = at->second;
      if (fresh) members.emplace_back();
      members[at->second].push_back(k);
    }
    run_end.resize(items.size());
    for (std::size_t k = items.size(); k-- > 0;) {
      run_end[k] = k + 1 < items.size() && group[k + 1] == group[k] ? run_end[k + 1] : k + 1;
    }
    cursor.assign(members.size(), 0);
    busy.assign(members.size(), 0);
    started.assign(items.size(), 0);
  }
  const std::vector<BatchItem>& items;
  const BatchOptions& options;
  OutputFiles outputs;
  std::mutex lock;
  // Each side wakes the other only when it waits: a handover per file
  // would cost more than a small file's rewrite.
  std::condition_variable result_ready;  // the printer waits here
  std::condition_variable room;          // workers ahead by `window` wait here
  std::vector<Outcome> outcomes;
  std::vector<char> done;
  std::vector<char> started;
  std::vector<std::size_t> group;                 // each file's directory, as a number
  std::vector<std::size_t> run_end;               // where the run of files in its directory ends
  std::vector<std::vector<std::size_t>> members;  // each directory's files, in order
  std::vector<std::size_t> cursor;                // each directory's first file not started
  std::vector<unsigned> busy;                     // the workers in each directory
  std::size_t next = 0;                           // the first file not started
  std::size_t printed = 0;
  std::size_t finished = 0;  // results done, in any order
  std::size_t window = 0;
  std::size_t awaited = kNone;  // the result the printer waits for
  unsigned held_back = 0;       // workers waiting for room
  unsigned running = 0;         // files being worked on
  unsigned allowed = kAllJobs;  // files at once, fewer once memory ran short
  bool stopping = false;
  ByteSink* out = nullptr;  // the printer's standard output
};

bool flush_in_turn(void* context, const unsigned char* data, std::size_t size) {
  auto& t = *static_cast<OutputTurn*>(context);
  if (!t.mine && t.pool != nullptr) {
    // The printer waits for this file only once all before it are out, and
    // touches standard output again only once this one is done.
    const std::lock_guard<std::mutex> held(t.pool->lock);
    t.mine = t.pool->awaited == t.index;
  }
  if (!t.mine) {
    t.held->append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  ByteSink& out = *t.pool->out;
  if (t.streamed != nullptr) *t.streamed = true;
  if (!t.held->empty()) {
    sink_write(out, t.held->data(), t.held->size());
    std::string().swap(*t.held);
  }
  sink_drain(out);
  if (!out.failed && !out.flush(out.context, data, size)) out.failed = true;
  return !out.failed;
}

// The first file of directory `g` not started, when it lies before `limit`.
std::size_t first_of(Pool& p, std::size_t g, std::size_t limit) {
  std::size_t& c = p.cursor[g];
  const std::vector<std::size_t>& m = p.members[g];
  while (c < m.size() && p.started[m[c]] != 0) ++c;
  return c < m.size() && m[c] < limit ? m[c] : kNone;
}

// The file a worker in directory `mine` takes next, marked started, or
// kNone when none may start yet; `mine` becomes the file's directory. Files
// of one directory start in their order, so each directory's cursor only
// goes forward.
std::size_t pick(Pool& p, std::size_t& mine) {
  const std::size_t limit = std::min(p.items.size(), p.printed + p.window);
  while (p.next < p.items.size() && p.started[p.next] != 0) ++p.next;
  std::size_t i = kNone;
  if (mine != kNone && p.busy[mine] == 1) i = first_of(p, mine, limit);
  for (std::size_t j = p.next; i == kNone && j < limit; j = p.run_end[j]) {
    if (p.busy[p.group[j]] == 0) i = first_of(p, p.group[j], limit);
  }
  if (i == kNone && p.next < limit) i = p.next;
  if (i == kNone) return kNone;
  if (p.group[i] != mine) {
    if (mine != kNone) --p.busy[mine];
    mine = p.group[i];
    ++p.busy[mine];
  }
  p.started[i] = 1;
  return i;
}

void work(Pool* p) {
  DirectoryCache dirs;
  std::size_t mine = kNone;
  std::unique_lock<std::mutex> held(p->lock);
  while (!p->stopping) {
    const std::size_t i = pick(*p, mine);
    if (i == kNone) {
      if (p->next >= p->items.size()) break;  // every file started
      // Waiting, it is in no directory: another may take its own.
      if (mine != kNone) --p->busy[mine];
      mine = kNone;
      ++p->held_back;
      p->room.wait(held);
      --p->held_back;
      continue;
    }
    Outcome o;
    for (;;) {
      // Memory ran short with several files at once (ulimit -v): fewer go
      // on at once, and a file it ran short for is tried again, alone at
      // the last, so the limit costs time, not files.
      p->room.wait(held, [p] { return p->running < p->allowed; });
      ++p->running;
      const bool alone = p->running == 1;
      bool streamed = false;
      held.unlock();
      try {
        o = run_one(p->items[i], p->options, p->outputs, dirs,
                    OutputTurn{p, i, false, nullptr, &streamed});
      } catch (const std::bad_alloc&) {
        o = Outcome{};  // not even its message fitted: counted as failed
      }
      held.lock();
      --p->running;
      if (p->allowed != kAllJobs) p->room.notify_all();
      if (!o.memory_short || streamed || (alone && p->running == 0)) break;
      p->allowed = std::max(1u, std::min(p->allowed, p->running));
    }
    p->outcomes[i] = std::move(o);
    p->done[i] = 1;
    ++p->finished;
    // The printer is woken once some results wait for it, or when the
    // workers can go no further, not for every file. `next` is brought up
    // to date first: left behind the file just taken, the last file of a
    // run would wake nobody and the printer would sleep out its timeout.
    while (p->next < p->items.size() && p->started[p->next] != 0) ++p->next;
    if (p->awaited != kNone && p->done[p->awaited] != 0 &&
        (p->finished >= p->awaited + 16 || p->next >= p->items.size() ||
         p->next >= p->printed + p->window || p->stopping)) {
      p->result_ready.notify_one();
    }
  }
  if (mine != kNone) --p->busy[mine];
}

void print(const Outcome& o, ByteSink& out, ByteSink& err) {
  sink_write(out, o.out.data(), o.out.size());
  sink_message_done(out);
  sink_write(err, o.err.data(), o.err.size());
  sink_message_done(err);
}

std::string totals_line(const BatchOptions& options, const std::size_t (&count)[4]) {
  std::string line = "voke: ";
  line += std::to_string(count[1]);
  line += options.action == Action::in_place ? " rewritten, " : " would change, ";
  line += std::to_string(count[0]);
  line += " unchanged, ";
  line += std::to_string(count[2]);
  line += " failed\n";
  return line;
}

}  // namespace

int run_batch(const std::vector<BatchItem>& items, const BatchOptions& options, ByteSink& out,
              ByteSink& err) {
  Pool pool(items, options);
  pool.out = &out;
  pool.outcomes.resize(items.size());
  pool.done.assign(items.size(), 0);
  // More than a few workers in one directory only wait for each other on
  // its lock (a flat directory of 2,000 files took nearly twice as long
  // with 15 as with 3 or 4): a list of few directories gets fewer workers.
  unsigned jobs = static_cast<unsigned>(
      std::min<std::size_t>(std::max(1u, options.jobs),
                            kWorkersPerDirectory * std::max<std::size_t>(1, pool.members.size())));
  // Each job holds a few files open at once (the file, its lock, the
  // temporary file, its directory, a header or a spill): under a low limit
  // (ulimit -n 20) more jobs only failed most files with "Too many open
  // files", so there are no more than the limit lets work.
  constexpr std::size_t kDescriptorsPerJob = 6;
  constexpr std::size_t kDescriptorsOwn = 4;
  const std::size_t free = free_descriptors(kDescriptorsOwn + kDescriptorsPerJob * jobs);
  const std::size_t room =
      free > kDescriptorsOwn ? (free - kDescriptorsOwn) / kDescriptorsPerJob : 0;
  jobs = static_cast<unsigned>(std::clamp<std::size_t>(room, 1, jobs));
  // Likewise under a limit on address space (ulimit -v): each job's stack,
  // buffers and a small file held whole with its new text must fit beside
  // the others, or the threads took it all and most files failed for want
  // of memory while one job alone would have done them.
  constexpr std::size_t kSpacePerJob = std::size_t{24} << 20;
  jobs = static_cast<unsigned>(
      std::clamp<std::size_t>(address_space_left() / kSpacePerJob, 1, jobs));
  pool.window = std::size_t{256} + std::size_t{8} * jobs;
  int signo = 0;
  std::size_t count[4] = {};
  {
    StopSignals signals;
    std::vector<std::thread> workers;
    // Memory running out in the printer must not leave a thread running:
    // the workers are stopped and joined on every way out.
    struct Joiner {
      Pool& pool;
      std::vector<std::thread>& threads;
      ~Joiner() {
        {
          const std::lock_guard<std::mutex> held(pool.lock);
          pool.stopping = true;
        }
        pool.room.notify_all();
        for (std::thread& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } joiner{pool, workers};
    for (unsigned i = 0; i < jobs && i < items.size(); ++i) {
      try {
        workers.emplace_back(work, &pool);
      } catch (const std::system_error&) {
        break;  // a limit on threads: go on with those we have
      }
    }
    std::unique_lock<std::mutex> held(pool.lock);
    if (workers.empty()) {
      held.unlock();
      DirectoryCache dirs;
      for (std::size_t i = 0; i < items.size(); ++i) {
        pool.outcomes[i] = run_one(items[i], options, pool.outputs, dirs);
        pool.started[i] = 1;
        pool.done[i] = 1;
      }
      held.lock();
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      while (pool.done[i] == 0) {
        if (signo == 0 && (signo = signals.pending()) != 0) {
          pool.stopping = true;
          pool.room.notify_all();
        }
        // Stopped: what was never started is not reported.
        if (pool.stopping && pool.started[i] == 0) break;
        pool.awaited = i;
        pool.result_ready.wait_for(held, std::chrono::milliseconds(50));
      }
      pool.awaited = kNone;
      if (pool.done[i] == 0) continue;
      Outcome o = std::move(pool.outcomes[i]);
      pool.printed = i + 1;
      if (pool.held_back != 0) pool.room.notify_all();
      held.unlock();
      ++count[static_cast<int>(o.kind)];
      print(o, out, err);
      held.lock();
      // Results nobody can read any more (`| head -1`, `| grep -q`): the
      // files not begun are left, as when a signal stops the run. In place
      // the files themselves are the point, and every one is done.
      if (out.failed && options.action != Action::in_place && !pool.stopping) {
        pool.stopping = true;
        pool.room.notify_all();
      }
    }
    held.unlock();
    for (std::thread& t : workers) t.join();
    if (signo == 0) signo = signals.pending();
  }
  if (!options.quiet) {
    const std::string line = totals_line(options, count);
    sink_write(err, line.data(), line.size());
    sink_message_done(err);
  }
  if (signo != 0) {
    // Die of the signal as the user asked, once the files are safe.
    sink_drain(out);
    sink_drain(err);
    die_of_signal(signo);
  }
  if (options.action == Action::in_place) return count[2] != 0 ? 1 : 0;
  if (count[2] != 0) return 2;
  return count[1] != 0 ? 1 : 0;
}

bool filter_fd(FileHandle fd, const RunSettings& settings, bool only_case,
               const IndentStyle& indent, const ReadingChoice& reading, std::string_view name,
               ByteSink& out, ByteSink& messages, std::string& reason) {
  const auto pass = std::make_unique<FilePass>();
  FileStatus st;
  // A regular file is read by offset; anything else as it comes.
  const bool seekable = file_status(fd, st) && st.regular && at_start(fd);
  return rewrite_pass(*pass, fd, seekable, settings, only_case, out, nullptr, reason,
                      PassLayout{indent, &messages, name, &reading}) != PassEnd::failed;
}

FileHandle open_named(const std::string& path, FileStatus& st, bool streams) {
  const auto [dir, base] = split_path(path);
  Directory directory;
  if (!open_directory(dir.empty() ? "." : std::string(dir), directory)) return kNoFile;
  return open_input_at(directory, std::string(base), st, streams);
}

}  // namespace voke

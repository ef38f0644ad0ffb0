#include "front/run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "front/file_names.h"
#include "front/modes.h"
#include "front/block_io.h"
#include "front/parallel_run.h"
#include "front/platform.h"
#include "front/reading.h"
#include "voke/help.h"
#include "voke/line_counter.h"
#include "voke/report.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

void say(ByteSink& console, std::string_view text) {
  sink_write(console, text.data(), text.size());
  sink_message_done(console);
}

// The run's failure messages. Each starts with BEL so the terminal sounds.
constexpr std::string_view kRenameInputFailed =
    "\a\r\n\r\nError re-naming original input file to .BAK\r\n\r\n";
constexpr std::string_view kRenameTempFailed =
    "\a\r\n\r\nError re-naming temp output file to original .PRG file\r\n\r\n";
constexpr std::string_view kCreateTempFailed =
    "\a\r\n\r\nError creating temp output file ZZZZZZZZ.ZZZ\r\n\r\n";
constexpr std::string_view kAborting =
    "\r\nAborting VOKE.EXE operation.\r\nReturning to DOS...\r\n";

// Where the failures of one file are told: the classic messages on the
// console in the classic run, and every failure as one line naming the file
// on the error sink otherwise.
struct Failures {
  ByteSink& console;
  ByteSink& errors;
  bool classic;
  std::string_view name;
};

void fail(const Failures& f, std::string_view message) {
  if (f.classic) {
    say(f.console, message);
    return;
  }
  // The same words, without the bell and the line breaks around them.
  const std::size_t first = message.find_first_not_of("\a\r\n");
  const std::size_t last = message.find_last_not_of("\a\r\n");
  say_failure(f.errors, f.name, message.substr(first, last + 1 - first));
}

// A failure that has no classic message: one line in every mode.
void refuse(const Failures& f, std::string_view what) { say_failure(f.errors, f.name, what); }

// Only the classic run ends at a fatal error; the modes go on to the next file.
void fatal_write_error(const Failures& f) {
  fail(f, "\a\r\n\r\nFatal Write Error. Disk Full ?");
  if (f.classic) say(f.console, kAborting);
}

void fatal_read_error(const Failures& f) {
  fail(f, "\a\r\n\r\nFatal Read Error.");
  if (f.classic) say(f.console, kAborting);
}

void report_not_found(ByteSink& console, const std::string& built) {
  std::string line = "\a\r\nFile \"";
  // A name typed with control bytes must not drive the terminal; anywhere
  // else the console keeps its bytes.
  line += is_terminal(standard_output()) ? terminal_safe(built) : built;
  line += "\" not found...\r\n\r\nFor help, type: VOKE HELP <CR>\r\n";
  say(console, line);
}

std::string reason(SystemError error) { return describe(error); }

// Closes a file when the run leaves its scope.
struct Closer {
  explicit Closer(FileHandle handle) : file(handle) {}
  FileHandle file;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    if (file != kNoFile) close_file(file);
  }
};

// Removes the temporary file this run holds when the run stops before the
// swap, unless it is to keep what reached it (a failed write or read); and
// has it removed when a signal ends the process before the swap.
class TempRemoval {
 public:
  TempRemoval(const Directory& dir, Interrupts* interrupts) : dir_(dir), interrupts_(interrupts) {}
  TempRemoval(const TempRemoval&) = delete;
  TempRemoval& operator=(const TempRemoval&) = delete;
  ~TempRemoval() {
    const bool armed = armed_;
    disarm();
    if (armed) remove_if_same(dir_, kTempName, file_);
  }
  // `key` is the file's key with the interrupts when it is registered
  // there already, and -1 when it is to be.
  void arm(const FileStatus& file, int key) {
    file_ = file;
    armed_ = true;
    key_ = key;
    if (interrupts_ != nullptr && key_ < 0) key_ = interrupts_->add(dir_, kTempName, file);
  }
  void disarm() {
    armed_ = false;
    if (interrupts_ != nullptr && key_ >= 0) interrupts_->forget(key_);
    key_ = -1;
  }
  // As disarm, with the interrupts' lock already held (over the swap).
  void disarm_while_held() {
    armed_ = false;
    if (interrupts_ != nullptr && key_ >= 0) interrupts_->forget_held(key_);
    key_ = -1;
  }

 private:
  const Directory& dir_;
  Interrupts* interrupts_;
  FileStatus file_;
  bool armed_ = false;
  int key_ = -1;
};

// True when standard output or standard error is the file `file`, whose
// text they would then write into.
bool console_is(const FileStatus& file) {
  return handle_is_file(standard_output(), file) || handle_is_file(standard_error(), file);
}

// Refuses to write the console into `file`, as cat does. The refusal itself
// must not go into the file: with standard error on it, it goes to the
// console, or nowhere when that is the file too.
void refuse_console_is(const Failures& f, std::string_view name, const FileStatus& file) {
  if (!handle_is_file(standard_error(), file)) {
    say_failure(f.errors, name, "input file is output file");
  } else if (!handle_is_file(standard_output(), file)) {
    say(f.console, "voke: " + std::string(name) + ": input file is output file\n");
  }
}

// On a terminal every count would be a write of its own, and a file of a
// million lines would take seconds to show them: a count is shown when a
// thirtieth of a second has passed since the one before, and the last one
// always.
struct CounterPace {
  std::chrono::steady_clock::time_point next{};
};

bool count_may_show(void* context) {
  auto& pace = *static_cast<CounterPace*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (now < pace.next) return false;
  pace.next = now + std::chrono::milliseconds(33);
  return true;
}

// What one in-place rewrite of one file owns: the reader ahead and the
// writer behind with their buffers, the output sink, and the rewrite with
// its counts. About 2 MiB, so it lives on the heap, one for each run.
// A file of a run on several threads, and the failure of its first failed
// read or write, for the message.
struct FdWithErrno {
  FileHandle fd;
  SystemError error = 0;
};

long read_noting_errno(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& f = *static_cast<FdWithErrno*>(context);
  FileHandle fd = f.fd;
  const long got = read_file_block(&fd, buffer, capacity);
  if (got < 0 && f.error == 0) f.error = last_error();
  return got;
}

bool write_noting_errno(void* context, const unsigned char* data, std::size_t size) {
  auto& f = *static_cast<FdWithErrno*>(context);
  if (write_all(f.fd, data, size)) return true;
  if (f.error == 0) f.error = last_error();
  return false;
}

struct InPlaceRun {
  BackgroundReader reader;
  BackgroundWriter writer;
  ByteSink output;
  RunCounters counters;
  CounterPace pace;
};

}  // namespace

// Finds the input on a file system whose names are case-sensitive: the name
// as typed, then as built, then the first name that equals the built one
// without regard to case. All of them lie in the directory as typed, so
// upper-casing the start of the argument never leads into another directory.
std::string not_found_reason(const std::string& name, SystemError error) {
  std::string why = reason(error);
  // A DOS habit: folders named with a backslash, where it is no separator.
  const bool backslash_separates = std::string_view(kPathSeparators).find('\\') != std::string::npos;
  if (is_missing(error) && !backslash_separates && name.find('\\') != std::string::npos) {
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    why += " (use / between folders: " + slashed + ")";
  }
  return why;
}

namespace {

FoundInput find_one(const std::string& built, const std::string& typed, Session& session) {
  const std::string_view dir = split_path(typed).first;
  const std::string_view want = split_path(built).second;
  const std::string exact = std::string(dir) + std::string(want);
  FoundInput found;
  found.error = kNoSuchFile;
  // Whether `name` is there, as anything but a directory; a reason other
  // than its absence is kept to be told.
  auto there = [&found](const std::string& name) {
    FileStatus st;
    const SystemError error = name_status(name, st);
    if (error == 0 && !st.directory) return true;
    // A reason other than absence is kept to be told, with the name it
    // came from.
    const SystemError why = error == 0 ? kIsADirectory : error;
    if (!is_missing(why) && is_missing(found.error)) {
      found.error = why;
      found.seen = name;
    }
    return false;
  };
  for (const std::string* name : {&typed, &exact}) {
    if (there(*name)) {
      // Where names are found whatever their case, the one stored is kept.
      found.name = stored_name(*name);
      found.error = 0;
      return found;
    }
  }
  const std::string dir_path = dir.empty() ? std::string(".") : std::string(dir);
  auto listed = session.directories.find(dir_path);
  if (listed == session.directories.end()) {
    std::vector<std::string> names;
    list_directory(dir_path, names);  // an unreadable directory has no names to match
    std::sort(names.begin(), names.end());
    auto& by_upper = session.directories[dir_path];
    for (std::string& name : names) by_upper[upcase_all(name)].push_back(std::move(name));
    listed = session.directories.find(dir_path);
  }
  const auto matches = listed->second.find(upcase_all(want));
  if (matches == listed->second.end()) return found;
  for (const std::string& name : matches->second) {
    std::string candidate = std::string(dir) + name;
    if (there(candidate)) {
      found.name = std::move(candidate);
      found.error = 0;
      return found;
    }
  }
  return found;
}

}  // namespace

FoundInput find_input(const std::string& built, const std::string& typed, Session& session,
                      const std::string& trimmed) {
  FoundInput found = find_one(built, typed, session);
  if (!found.name.empty() || trimmed.empty()) return found;
  const InputNames names = input_names(trimmed);
  const FoundInput again = find_one(names.built, names.typed, session);
  return again.name.empty() ? found : again;
}

namespace {

// Commands switch: only u or U leaves the default L; functions switch: only
// l or L leaves the default U. Longer arguments are ignored, and with more
// than three arguments both switches are.
RunSettings read_switches(const std::vector<std::string>& args) {
  RunSettings settings;
  const std::size_t count = args.size() - 1;
  if (count == 2 || count == 3) {
    const std::string& c = args[2];
    if (c.size() == 1) {
      settings.commands_case = (c[0] == 'u' || c[0] == 'U') ? CaseChoice::upper : CaseChoice::lower;
    }
  }
  if (count == 3) {
    const std::string& f = args[3];
    if (f.size() == 1) {
      settings.functions_case = (f[0] == 'l' || f[0] == 'L') ? CaseChoice::lower : CaseChoice::upper;
    }
  }
  return settings;
}

}  // namespace

void show_help(ByteSink& console) {
  say(console, help_screen(output_takes_utf8(standard_output())));
}

int rewrite_in_place(const std::string& built, const std::string& typed,
                     const RunSettings& settings, ByteSink& console, Session& session,
                     const InPlaceOptions& options) {
  ByteSink& errors = *options.errors;
  const FoundInput found = find_input(built, typed, session, options.trimmed);
  const std::string& found_name = found.name;
  // Every failure names the file as typed or as found, and the reason.
  const auto not_found = [&](SystemError error) {
    const std::string& shown =
        !found_name.empty() ? found_name : !found.seen.empty() ? found.seen : typed;
    if (options.classic) report_not_found(console, built);
    say_failure(errors, shown, not_found_reason(shown, error));
    return 1;
  };
  if (found_name.empty()) return not_found(found.error);
  const Failures failures{console, errors, options.classic, found_name};

  // A symbolic link is followed: the file it leads to is rewritten and its
  // backup made beside it, and the link stays as it is.
  const std::string input_name = follow_links(found_name);
  if (input_name.empty()) return not_found(kLinkLoop);
  // Every name of the swap is reached through the directories opened here,
  // so a directory renamed or replaced during the run changes nothing.
  const auto [dir_part, base_part] = split_path(input_name);
  const std::string base(base_part);
  const std::string backup_name = backup_name_for(input_name);
  const std::string backup_base(split_path(backup_name).second);
  Directory dir;
  if (!open_directory(dir_part.empty() ? "." : std::string(dir_part), dir)) {
    return not_found(last_error());
  }
  FileStatus input_stat;
  const FileHandle in_file = open_input_at(dir, base, input_stat);
  // A socket does not open at all: that is the one failure of the open
  // that leaves the name there.
  if (in_file == kNoFile) {
    const SystemError error = last_error();
    FileStatus st;
    if (!status_at(dir, base, st, true) || st.directory || st.regular) return not_found(error);
  }
  const Closer in_closer{in_file};
  if (in_file != kNoFile && input_stat.directory) return not_found(kIsADirectory);
  if (in_file == kNoFile || !input_stat.regular) {
    // A FIFO, a device or a socket has no text to keep as a backup, and
    // may never end.
    refuse(failures, "not a regular file; nothing changed");
    return 1;
  }
  const auto key = std::make_pair(input_stat.device, input_stat.inode);
  if (const auto done = session.done.find(key); done != session.done.end()) {
    refuse(failures, "the same file as " + done->second + ", done once");
    return 0;
  }
  session.done.emplace(key, found_name);
  FileStatus input_link;  // the input's name itself, a symbolic link or the file
  if (!status_at(dir, base, input_link, false)) {
    say(errors, "voke: " + found_name + " changed during the run; nothing replaced\n");
    return 1;
  }
  if (console_is(input_stat)) {
    refuse_console_is(failures, found_name, input_stat);
    return 1;
  }
  // Renaming the input onto a backup name that leads to the input itself
  // would leave no name holding the old text.
  FileStatus backup_stat;
  if ((status_at(dir, backup_base, backup_stat, true) && same_file(backup_stat, input_stat)) ||
      (status_at(dir, backup_base, backup_stat, false) && same_file(backup_stat, input_link))) {
    refuse(failures, "is the same file as its backup " + backup_name + "; nothing changed");
    return 1;
  }
  // Where the temporary file would be, for the messages that name it.
  const auto temp_failed = [&](const std::string& why) {
    fail(failures, kCreateTempFailed);
    say(errors, "voke: cannot create ZZZZZZZZ.ZZZ in " + current_directory() + ": " + why +
                    "; " + found_name + " is unchanged\n");
    return 1;
  };
  Directory cwd;
  if (!open_directory(".", cwd)) return temp_failed(reason(last_error()));
  if (options.same_file_system) {
    if (!same_file_system(dir, cwd)) {
      refuse(failures,
             "on another file system than ZZZZZZZZ.ZZZ in the current directory; nothing changed");
      return 1;
    }
  }
  // A console already redirected onto the temporary file is refused before
  // the file is touched: on Windows the redirection holds it open, and the
  // run would wait for it forever.
  if (FileStatus named; status_at(cwd, kTempName, named, true) && console_is(named)) {
    refuse_console_is(failures, kTempName, named);
    return 1;
  }
  bool created = false;
  std::string temp_why;
  int temp_key = -1;
  const FileHandle out_file = create_locked_temp(cwd, kTempName, input_stat, created, temp_why,
                                                 options.interrupts, temp_key);
  if (out_file == kNoFile) return temp_failed(temp_why);
  TempRemoval removal{cwd, options.interrupts};
  FileStatus out_stat;
  if (!file_status(out_file, out_stat)) {
    const SystemError error = last_error();
    close_file(out_file);
    if (temp_key >= 0) options.interrupts->forget(temp_key);
    return temp_failed(reason(error));
  }
  removal.arm(out_stat, temp_key);
  // A file that was there before this run, which the shell made for a
  // redirection, is not this run's to remove.
  if (console_is(out_stat)) {
    if (!created) removal.disarm();
    close_file(out_file);
    refuse_console_is(failures, kTempName, out_stat);
    return 1;
  }
  // The lock lives on this duplicate until the swap is done; closing the
  // output in its turn must not let another run in.
  const FileHandle lock_file = duplicate_file(out_file);
  if (lock_file == kNoFile) {
    const SystemError error = last_error();
    close_file(out_file);
    return temp_failed(reason(error));
  }
  const Closer lock_release{lock_file};

  const auto owned = std::make_unique_for_overwrite<InPlaceRun>();
  InPlaceRun& run = *owned;
  ByteSink& output = run.output;
  will_read_sequentially(in_file);
  // Over many files each report says whose it is.
  if (options.name_first) say(console, found_name + ":\n");
  RewriteSetup setup;
  setup.settings = settings;
  setup.output = &output;
  // A summary replaces the running counter. On a terminal the counter keeps
  // to the pace the eye can follow; redirected, it writes every count.
  LineCounter counter = console.immediate ? LineCounter(console, count_may_show, &run.pace)
                                          : LineCounter(console);
  if (!options.summary) setup.counter = &counter;
  FileSpill spill;
  start_file_spill(spill);
  setup.spill = &spill.spill;
  // Re-indentation sits between the scan and the writer, and sees each
  // block as read.
  IndentedSink indented;
  struct Blocks {
    BackgroundReader* reader;
    Indenter* indenter;
  } blocks{&run.reader, &indented.indenter};
  BlockFn next = next_block_ahead;
  void* next_context = &run.reader;
  if (options.indent.width != 0) {
    indented_sink_begin(indented, options.indent, output, options.errors, input_name, kBlockSize);
    setup.output = &indented.input;
    next = [](void* context) {
      const auto& both = *static_cast<const Blocks*>(context);
      const RawBlock b = next_block_ahead(both.reader);
      if (b.size > 0) indent_stored(*both.indenter, b.data, static_cast<std::size_t>(b.size));
      return b;
    };
    next_context = &blocks;
  }
  run.reader.error = 0;
  ScanResult result = ScanResult::read_failed;
  bool out_of_memory = false;
  const ReadingChoice classic;
  const ReadingChoice& reading = options.reading != nullptr ? *options.reading : classic;
  // A large file goes on all processors, unless it is re-indented (the
  // indentation of a line depends on every line before it) or read safely.
  const ParallelLayout layout =
      parallel_layout_for(regular_file_size(in_file), available_processors());
  if (layout.workers != 0 && options.indent.width == 0 && reading.reading == Reading::classic) {
    std::unique_ptr<unsigned char[]> out_buffer;
    FdWithErrno to{out_file};
    FdWithErrno from{in_file};
    try {
      out_buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
      output = ByteSink{out_buffer.get(), 0, kBlockSize, write_noting_errno, &to};
      result = read_file_parallel(setup, reading, input_name, options.errors, read_noting_errno,
                                  &from, layout, run.counters);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      result = ScanResult::read_failed;
    }
    // After a failed read the text is not finished: what is still held goes
    // nowhere.
    if (result == ScanResult::read_failed) output.size = 0;
    if (output.data != nullptr) sink_drain(output);
    output.data = nullptr;
    run.reader.error = from.error;
    run.writer.error = to.error;
  } else {
    start_background_writer(run.writer, output, out_file);
    start_background_reader(run.reader, in_file);
    try {
      result = read_file_blocks(setup, reading, input_name, options.errors, next, next_context,
                                run.counters);
      if (result != ScanResult::read_failed && setup.output == &indented.input) {
        indented_sink_end(indented);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      result = ScanResult::read_failed;
    }
    finish_background_reader(run.reader);
    if (result == ScanResult::read_failed) output.size = 0;
    finish_background_writer(run.writer, output);
  }
  if (out_of_memory || spill.failed) {
    close_file(out_file);
    refuse(failures, (out_of_memory ? std::string("out of memory") : spill.why) +
                         "; nothing changed");
    return 1;
  }
  if (result == ScanResult::read_failed) {
    close_file(out_file);
    removal.disarm();  // it keeps the text up to the failure
    fatal_read_error(failures);
    refuse(failures, reason(run.reader.error != 0 ? run.reader.error : kIoError) +
                         "; nothing changed, ZZZZZZZZ.ZZZ holds the text up to there");
    return 1;
  }
  // The rewritten file takes the place of the input, so it takes its owner,
  // group, permission bits and ACL too, before anyone else may see it.
  std::string why;
  if (!keep_owner_and_permissions(out_file, in_file, input_stat, out_stat, why)) {
    close_file(out_file);
    refuse(failures, why + "; nothing changed");
    return 1;
  }
  SystemError write_error = run.writer.error;
  if (!close_file(out_file) && !output.failed) write_error = last_error();
  if (output.failed || write_error != 0) {
    removal.disarm();  // it keeps what reached the disk
    fatal_write_error(failures);
    say(errors, "voke: ZZZZZZZZ.ZZZ: " + reason(write_error != 0 ? write_error : kIoError) +
                    "; the new text there is incomplete, " + found_name + " is unchanged\n");
    return 1;
  }

  // Another run that read this file too (from another directory, or in
  // the long-option modes) swaps it in turn: the second then finds the
  // first's new file under the name and leaves it, rather than renaming it
  // onto the old text's backup. Taken before the signals are held, so a
  // signal never waits on the other run.
  // An interrupt that had to wait for the scan to end ends the run here.
  if (options.interrupts != nullptr) options.interrupts->poll();
  const SwapTurn swap_turn(in_file);
  int status = 0;
  {
    const InterruptHold hold;
    // A signal that comes during the swap waits for it to end.
    std::shared_lock<SwapLock> swapping;
    if (options.interrupts != nullptr) swapping = std::shared_lock(options.interrupts->lock);
    // Each step acts on a name only while it still leads to the file this
    // run read or wrote: a file saved or put there meanwhile stays as it is.
    // A program that wrote into the input itself meanwhile (an editor that
    // keeps it open) would lose what it wrote to the old text's backup.
    const auto unchanged = [&] {
      return name_is(dir, base, input_link) && name_is(cwd, kTempName, out_stat) &&
             unchanged_since(in_file, input_stat);
    };
    if (!unchanged()) {
      say(errors, "voke: " + found_name + " changed during the run; nothing replaced\n");
      status = 1;
    } else {
      // One step puts the old text in the older backup's place, or leaves
      // both: the older backup is never lost to a rename that then fails.
      std::string renames_why;
      const bool backed_up = rename_replacing(dir, base, backup_base);
      if (!backed_up) {
        fail(failures, kRenameInputFailed);
        renames_why += "voke: " + input_name + ": cannot rename it to " + backup_name + ": " +
                       reason(last_error()) + "\n";
        status = 1;
      }
      if (!name_is(cwd, kTempName, out_stat)) {
        say(errors, "voke: " + found_name + " changed during the run; nothing replaced\n");
        status = 1;
      } else if (!rename_no_replace(cwd, kTempName, dir, base)) {
        fail(failures, kRenameTempFailed);
        renames_why += std::string("voke: ZZZZZZZZ.ZZZ: cannot rename it to ") + input_name +
                       ": " + reason(last_error()) + "\n";
        // Where each text now is, so that nothing has to be searched for.
        renames_why += "voke: the new text is in ZZZZZZZZ.ZZZ; " +
                       (backed_up ? "the old text is in " + backup_name
                                  : input_name + " is unchanged") +
                       "\n";
        status = 1;
      } else {
        session.done.emplace(std::make_pair(out_stat.device, out_stat.inode), found_name);
      }
      if (!renames_why.empty()) say(errors, renames_why);
    }
    // Whatever the renames gave, ZZZZZZZZ.ZZZ now holds the new text or is
    // gone: a signal must not remove it.
    if (options.interrupts != nullptr) {
      removal.disarm_while_held();
    } else {
      removal.disarm();
    }
  }
  if (!options.summary) {
    print_statistics(console, run.counters, settings);
  } else if (status == 0) {
    say(console, summary_line(found_name, run.counters));
  }
  sink_message_done(console);
  return status;
}

namespace {

// True when an argument the classic rules ignore looks like a file name
// rather than a switch: the user meant another file.
bool looks_like_file(const std::string& arg) {
  return arg.find('.') != std::string::npos ||
         (arg.size() > 3 && arg[0] != '/' && arg[0] != '-');
}

// Names on standard error, once, every argument the classic rules ignore,
// with the way to get what was meant. The rules themselves stay.
void name_ignored(ByteSink& errors, const std::vector<std::string>& argv, bool help) {
  const std::size_t args = argv.size() - 1;
  std::vector<std::string> files;
  std::string notes;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (help || args >= 4 || i > 3) {
      files.push_back(arg);
    } else if (arg.size() != 1) {
      if (looks_like_file(arg)) {
        files.push_back(arg);
      } else {
        notes += "voke: switch \"" + arg + "\" ignored: a switch is the one letter U or L\n";
      }
    }
  }
  if (!files.empty()) {
    std::string line = "voke: ignored:";
    for (const std::string& f : files) line += " " + f;
    line += help ? " (help takes no other argument)\n"
                 : " (the classic command line takes one file; voke -- FILE... takes many)\n";
    say(errors, line);
  }
  if (!notes.empty()) say(errors, notes);
}

}  // namespace

namespace {

int run_guarded(const std::vector<std::string>& args);

}  // namespace

int run_main(int argc, char** argv) {
  // Before any file is opened, so that none can take a standard stream's
  // place and receive the console's text; a closed pipe and a file size
  // limit give write errors the run reports, not a signal that ends it.
  prepare_process();
  try {
    return run_guarded(command_line(argc, argv));
  } catch (const std::bad_alloc&) {
    // So little memory that not even the run's own objects could be made:
    // no file was begun. Said without any memory of its own; the status is
    // a failure's, in the classic run and in the modes.
    constexpr std::string_view kMessage = "voke: out of memory\n";
    const bool modes = std::any_of(argv + 1, argv + argc, [](const char* arg) {
      return std::string_view(arg).starts_with("--");
    });
    write_all(standard_error(), reinterpret_cast<const unsigned char*>(kMessage.data()),
              kMessage.size());
    return modes ? 2 : 1;
  }
}

namespace {

int run_guarded(const std::vector<std::string>& args) {
  // An option anywhere is read as one: "voke dry.prg --check" must not
  // rewrite dry.prg. A classic switch is one character long.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::string_view(args[i]).starts_with("--")) return run_modes(args);
  }
  // -h or -V alone asks for help or the version, as with most tools (no DOS
  // user names a file -H.PRG); any other argument keeps its classic meaning.
  if (args.size() == 2 && (args[1] == "-h" || args[1] == "-V")) {
    return run_modes({args[0], args[1] == "-h" ? "--help" : "--version"});
  }
  // Before any thread starts, so that every one keeps the signals blocked.
  Interrupts interrupts;
  Console classic_console;
  ByteSink& console = classic_console.sink;
  FileSink error_sink(standard_error(), 4096, FileSink::Failures::recorded);
  error_sink.escape_on_terminal();
  ByteSink& errors = error_sink.sink;
  errors.immediate = true;
  int status = 0;
  const std::string typed_arg = args.size() > 1 ? args[1] : "";
  const std::string arg = upcase_first_four(typed_arg);
  const bool help = args.size() < 2 || arg == "HELP";
  name_ignored(errors, args, help);
  if (help) {
    show_help(console);
  } else {
    const InputNames names = input_names(typed_arg);
    Session session;
    // The classic run's own bytes stay as they are; the hint that --safe
    // exists goes to standard error, after them.
    std::atomic<unsigned long> kept_text_files{0};
    ReadingChoice reading;
    reading.kept_text_files = &kept_text_files;
    const InPlaceOptions options{.summary = false,
                                 .classic = true,
                                 .errors = &errors,
                                 .interrupts = &interrupts,
                                 .trimmed = trailing_dots_trimmed(typed_arg),
                                 .indent = {},
                                 .reading = &reading};
    try {
      status = rewrite_in_place(names.built, names.typed, read_switches(args), console,
                                session, options);
    } catch (const std::bad_alloc&) {
      say(errors, "voke: out of memory\n");
      status = 1;
    }
    sink_drain(console);
    say(errors, kept_text_notice(kept_text_files));
  }
  sink_drain(console);
  sink_drain(errors);
  return status;
}

}  // namespace

}  // namespace voke

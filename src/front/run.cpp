#include "front/run.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "front/file_names.h"
#include "front/modes.h"
#include "front/block_io.h"
#include "front/platform.h"
#include "voke/help.h"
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
  line += built;
  line += "\" not found...\r\n\r\nFor help, type: VOKE HELP <CR>\r\n";
  say(console, line);
}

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
// swap, unless it is to keep what reached it (a failed write or read).
struct TempRemoval {
  explicit TempRemoval(const Directory& directory) : dir(directory) {}
  const Directory& dir;
  FileStatus file;
  bool armed = true;
  TempRemoval(const TempRemoval&) = delete;
  TempRemoval& operator=(const TempRemoval&) = delete;
  ~TempRemoval() {
    if (armed) remove_if_same(dir, kTempName, file);
  }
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

// What one in-place rewrite of one file owns: the reader ahead and the
// writer behind with their buffers, the output sink, and the rewrite with
// its counts. About 2 MiB, so it lives on the heap, one for each run.
struct InPlaceRun {
  BackgroundReader reader;
  BackgroundWriter writer;
  ByteSink output;
  Rewrite rewrite;
};

}  // namespace

// Finds the input on a file system whose names are case-sensitive: the name
// as typed, then as built, then the first name that equals the built one
// without regard to case. All of them lie in the directory as typed, so
// upper-casing the start of the argument never leads into another directory.
FoundInput find_input(const std::string& built, const std::string& typed, Session& session) {
  const std::string_view dir = split_path(typed).first;
  const std::string_view want = split_path(built).second;
  const std::string exact = std::string(dir) + std::string(want);
  FoundInput found;
  // Whether `name` is there, as anything but a directory; a reason other
  // than its absence is kept to be told.
  auto there = [&found](const std::string& name) {
    FileStatus st;
    const SystemError error = name_status(name, st);
    if (error == 0 && !st.directory) return true;
    if (error != 0 && !is_missing(error) && found.missing) {
      found.error = error;
      found.missing = false;
    }
    return false;
  };
  for (const std::string* name : {&typed, &exact}) {
    if (there(*name)) {
      // Where names are found whatever their case, the one stored is kept.
      found.name = stored_name(*name);
      found.error = 0;
      found.missing = false;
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
      found.missing = false;
      return found;
    }
  }
  return found;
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
  const FoundInput found = find_input(built, typed, session);
  const std::string& input_name = found.name;
  const auto not_found = [&](SystemError error) {
    if (options.classic) {
      report_not_found(console, built);
    } else if (error == 0 || is_missing(error)) {
      say_failure(errors, input_name.empty() ? built : input_name, kInputNotFound);
    } else {
      say_failure(errors, input_name.empty() ? built : input_name, describe(error));
    }
    return 1;
  };
  if (input_name.empty()) return not_found(found.error);
  const Failures failures{console, errors, options.classic, input_name};

  // Every name of the swap is reached through the directories opened here,
  // so a directory renamed or replaced during the run changes nothing.
  const auto [dir_part, base_part] = split_path(input_name);
  const std::string base(base_part);
  const std::string backup_base(split_path(backup_name_for(input_name)).second);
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
  if (in_file != kNoFile && input_stat.directory) return not_found(0);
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
  session.done.emplace(key, input_name);
  FileStatus input_link;  // the input's name itself, a symbolic link or the file
  if (!status_at(dir, base, input_link, false)) {
    refuse(failures, "changed during the run; nothing replaced");
    return 1;
  }
  if (console_is(input_stat)) {
    refuse_console_is(failures, input_name, input_stat);
    return 1;
  }
  // Renaming the input onto a backup name that leads to the input itself
  // would leave no name holding the old text.
  FileStatus backup_stat;
  if ((status_at(dir, backup_base, backup_stat, true) && same_file(backup_stat, input_stat)) ||
      (status_at(dir, backup_base, backup_stat, false) && same_file(backup_stat, input_link))) {
    refuse(failures, "is the same file as its backup " + std::string(dir_part) + backup_base +
                         "; nothing changed");
    return 1;
  }
  Directory cwd;
  if (!open_directory(".", cwd)) {
    fail(failures, kCreateTempFailed);
    return 1;
  }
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
  const FileHandle out_file = create_locked_temp(cwd, kTempName, input_stat, created);
  if (out_file == kNoFile) {
    fail(failures, kCreateTempFailed);
    return 1;
  }
  TempRemoval removal{cwd};
  FileStatus out_stat;
  if (!file_status(out_file, out_stat)) {
    close_file(out_file);
    removal.armed = false;
    fail(failures, kCreateTempFailed);
    return 1;
  }
  removal.file = out_stat;
  // A file that was there before this run, which the shell made for a
  // redirection, is not this run's to remove.
  if (console_is(out_stat)) {
    removal.armed = created;
    close_file(out_file);
    refuse_console_is(failures, kTempName, out_stat);
    return 1;
  }
  // The lock lives on this duplicate until the swap is done; closing the
  // output in its turn must not let another run in.
  const FileHandle lock_file = duplicate_file(out_file);
  if (lock_file == kNoFile) {
    close_file(out_file);
    fail(failures, kCreateTempFailed);
    return 1;
  }
  const Closer lock_release{lock_file};

  const auto owned = std::make_unique_for_overwrite<InPlaceRun>();
  InPlaceRun& run = *owned;
  ByteSink& output = run.output;
  start_background_writer(run.writer, output, out_file);
  will_read_sequentially(in_file);
  Rewrite& rw = run.rewrite;
  rw.settings = settings;
  rw.output = &output;
  // A summary replaces the running counter, which then goes nowhere.
  unsigned char silent_buffer[4096];
  ByteSink silent{silent_buffer, 0, sizeof silent_buffer, flush_nowhere, nullptr};
  rw.console = options.summary ? &silent : &console;
  FileSpill spill;
  start_file_spill(spill);
  rw.spill = &spill.spill;
  start_background_reader(run.reader, in_file);
  ScanResult result;
  bool out_of_memory = false;
  try {
    result = scan_blocks(rw, next_block_ahead, &run.reader);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
    result = ScanResult::read_failed;
  }
  finish_background_reader(run.reader);
  // After a failed read the text is not finished: what is still held goes
  // nowhere.
  if (result == ScanResult::read_failed) output.size = 0;
  finish_background_writer(run.writer, output);
  if (out_of_memory || spill.failed) {
    close_file(out_file);
    refuse(failures, (out_of_memory ? std::string("out of memory") : spill.why) +
                         "; nothing changed");
    return 1;
  }
  if (result == ScanResult::read_failed) {
    close_file(out_file);
    removal.armed = false;  // it keeps the text up to the failure
    fatal_read_error(failures);
    return 1;
  }
  // The rewritten file takes the place of the input, so it takes its owner,
  // group, permissions and ACL too, before anyone else may see it.
  std::string why;
  if (!keep_owner_and_permissions(out_file, in_file, input_stat, why)) {
    close_file(out_file);
    refuse(failures, why + "; nothing changed");
    return 1;
  }
  const bool closed = close_file(out_file);  // closed whatever came before
  if (output.failed || !closed) {
    removal.armed = false;  // it keeps what reached the disk
    fatal_write_error(failures);
    return 1;
  }

  int status = 0;
  removal.armed = false;
  {
    const InterruptHold hold;
    // Each step acts on a name only while it still leads to the file this
    // run read or wrote: a file saved or put there meanwhile stays as it is.
    // A program that wrote into the input itself meanwhile (an editor that
    // keeps it open) would lose what it wrote to the old text's backup.
    const auto unchanged = [&] {
      return name_is(dir, base, input_link) && name_is(cwd, kTempName, out_stat) &&
             unchanged_since(in_file, input_stat);
    };
    if (!unchanged()) {
      say(errors, "voke: " + input_name + " changed during the run; nothing replaced\n");
      status = 1;
    } else {
      // One step puts the old text in the older backup's place, or leaves
      // both: the older backup is never lost to a rename that then fails.
      if (!rename_replacing(dir, base, backup_base)) {
        fail(failures, kRenameInputFailed);
        status = 1;
      }
      if (!name_is(cwd, kTempName, out_stat)) {
        say(errors, "voke: " + input_name + " changed during the run; nothing replaced\n");
        status = 1;
      } else if (!rename_no_replace(cwd, kTempName, dir, base)) {
        fail(failures, kRenameTempFailed);
        status = 1;
      } else {
        session.done.emplace(std::make_pair(out_stat.device, out_stat.inode), input_name);
      }
    }
  }
  if (!options.summary) {
    print_statistics(console, rw.counters, settings);
  } else if (status == 0) {
    say(console, summary_line(input_name, rw.counters));
  }
  sink_message_done(console);
  return status;
}

int run_main(int argc, char** argv) {
  // Before any file is opened, so that none can take a standard stream's
  // place and receive the console's text.
  prepare_process();
  const std::vector<std::string> args = command_line(argc, argv);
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
  Console classic_console;
  ByteSink& console = classic_console.sink;
  FileSink error_sink(standard_error(), 4096, FileSink::Failures::recorded);
  ByteSink& errors = error_sink.sink;
  errors.immediate = true;
  int status = 0;
  const std::string typed_arg = args.size() > 1 ? args[1] : "";
  const std::string arg = upcase_first_four(typed_arg);
  if (args.size() < 2 || arg == "HELP") {
    show_help(console);
  } else {
    const InputNames names = input_names(typed_arg);
    Session session;
    const InPlaceOptions options{.summary = false, .classic = true, .errors = &errors};
    try {
      status = rewrite_in_place(names.built, names.typed, read_switches(args), console, session,
                                options);
    } catch (const std::bad_alloc&) {
      say(errors, "voke: out of memory\n");
      status = 1;
    }
  }
  sink_drain(console);
  sink_drain(errors);
  return status;
}

}  // namespace voke

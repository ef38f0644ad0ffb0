#include "front/run.h"

#include <algorithm>
#include <cstring>
#include <memory>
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
constexpr std::string_view kReopenFailed =
    "\a\r\n\r\nError opening original input file for reading\r\n\r\n";
constexpr std::string_view kCreateTempFailed =
    "\a\r\n\r\nError creating temp output file ZZZZZZZZ.ZZZ\r\n\r\n";
constexpr std::string_view kAborting =
    "\r\nAborting VOKE.EXE operation.\r\nReturning to DOS...\r\n";

// Where the failures of one file are told: the classic messages on the
// console, or one line each naming the file when there is an error sink.
struct Failures {
  ByteSink& console;
  ByteSink* errors;
  std::string_view name;
};

void fail(const Failures& f, std::string_view message) {
  if (f.errors == nullptr) {
    say(f.console, message);
    return;
  }
  // The same words, without the bell and the line breaks around them.
  const std::size_t first = message.find_first_not_of("\a\r\n");
  const std::size_t last = message.find_last_not_of("\a\r\n");
  say_failure(*f.errors, f.name, message.substr(first, last + 1 - first));
}

// Only the classic run ends at a fatal error; the modes go on to the next file.
void fatal_write_error(const Failures& f) {
  fail(f, "\a\r\n\r\nFatal Write Error. Disk Full ?");
  if (f.errors == nullptr) say(f.console, kAborting);
}

void fatal_read_error(const Failures& f) {
  fail(f, "\a\r\n\r\nFatal Read Error.");
  if (f.errors == nullptr) say(f.console, kAborting);
}

void report_not_found(ByteSink& console, const std::string& built) {
  std::string line = "\a\r\nFile \"";
  line += built;
  line += "\" not found...\r\n\r\nFor help, type: VOKE HELP <CR>\r\n";
  say(console, line);
}

bool can_open(const std::string& name) {
  const FileHandle file = open_for_reading(name);
  if (file == kNoFile) return false;
  close_file(file);
  return true;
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
// as built, then as typed, then the first name that equals the built one
// without regard to case. All three lie in the directory as typed, so
// upper-casing the start of the argument never leads into another directory.
// Empty when none opens.
std::string find_input(const std::string& built, const std::string& typed) {
  const std::string_view dir = split_path(typed).first;
  const std::string_view want = split_path(built).second;
  std::string exact = std::string(dir) + std::string(want);  // not const: it is returned
  if (can_open(exact)) return stored_name(exact);
  if (typed != exact && can_open(typed)) return stored_name(typed);
  const std::string dir_path = dir.empty() ? std::string(".") : std::string(dir);
  std::vector<std::string> names;
  if (!list_directory(dir_path, names)) return {};
  std::vector<std::string> matches;
  for (std::string& name : names) {
    if (equal_ignoring_case(name, want)) matches.push_back(std::move(name));
  }
  std::sort(matches.begin(), matches.end());
  for (const std::string& name : matches) {
    std::string candidate = std::string(dir) + name;
    if (can_open(candidate)) return candidate;
  }
  return {};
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
                     const RunSettings& settings, ByteSink& console,
                     const InPlaceOptions& options) {
  const std::string input_name = find_input(built, typed);
  if (input_name.empty()) {
    if (options.errors != nullptr) {
      say_failure(*options.errors, built, kInputNotFound);
    } else {
      report_not_found(console, built);
    }
    return 1;
  }
  const Failures failures{console, options.errors, input_name};

  const FileHandle in_file = open_for_reading(input_name);
  if (in_file == kNoFile) {
    fail(failures, kReopenFailed);
    return 1;
  }
  FileStatus input_status;
  if (!file_status(in_file, input_status)) {
    close_file(in_file);
    fail(failures, kReopenFailed);
    return 1;
  }
  const FileHandle out_file = create_locked_temp(kTempName, input_status);
  if (out_file == kNoFile) {
    close_file(in_file);
    fail(failures, kCreateTempFailed);
    return 1;
  }
  // The lock lives on this duplicate until the swap is done; closing the
  // output in its turn must not let another run in.
  const FileHandle lock_file = duplicate_file(out_file);
  if (lock_file == kNoFile) {
    close_file(in_file);
    close_file(out_file);
    fail(failures, kCreateTempFailed);
    return 1;
  }
  struct LockRelease {
    FileHandle file;
    ~LockRelease() { close_file(file); }
  } lock_release{lock_file};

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
  start_background_reader(run.reader, in_file);
  const ScanResult result = scan_blocks(rw, next_block_ahead, &run.reader);
  finish_background_reader(run.reader);
  close_file(in_file);
  // After a failed read the text is not finished: what is still held goes
  // nowhere.
  if (result == ScanResult::read_failed) output.size = 0;
  finish_background_writer(run.writer, output);
  if (result == ScanResult::read_failed) {
    close_file(out_file);
    fatal_read_error(failures);
    return 1;
  }
  // The rewritten file takes the place of the input, so it takes its
  // permissions too.
  keep_permissions(out_file, input_status);
  const bool closed = close_file(out_file);  // closed whatever came before
  if (output.failed || !closed) {
    fatal_write_error(failures);
    return 1;
  }

  int status = 0;
  const std::string backup_name = backup_name_for(input_name);
  {
    const InterruptHold hold;
    remove_file(backup_name);  // Often there is none; the rename tells.
    if (!rename_no_replace(input_name, backup_name)) {
      fail(failures, kRenameInputFailed);
      status = 1;
    }
    if (!rename_no_replace(kTempName, input_name)) {
      fail(failures, kRenameTempFailed);
      status = 1;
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
  prepare_process();
  const std::vector<std::string> args = command_line(argc, argv);
  if (args.size() > 1 && std::string_view(args[1]).starts_with("--")) return run_modes(args);
  Console classic_console;
  ByteSink& console = classic_console.sink;
  int status = 0;
  const std::string typed_arg = args.size() > 1 ? args[1] : "";
  const std::string arg = upcase_first_four(typed_arg);
  if (args.size() < 2 || arg == "HELP") {
    show_help(console);
  } else {
    const InputNames names = input_names(typed_arg);
    status = rewrite_in_place(names.built, names.typed, read_switches(args), console);
  }
  sink_drain(console);
  return status;
}

}  // namespace voke

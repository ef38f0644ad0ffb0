#include "front/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "front/file_names.h"
#include "front/modes.h"
#include "front/posix_io.h"
#include "front/reading.h"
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
  const int fd = open_for_reading(name.c_str());
  if (fd < 0) return false;
  ::close(fd);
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
  if (can_open(exact)) return exact;
  if (typed != exact && can_open(typed)) return typed;
  const std::string dir_path = dir.empty() ? std::string(".") : std::string(dir);
  DIR* d = ::opendir(dir_path.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(d)) {
    if (equal_ignoring_case(entry->d_name, want)) matches.emplace_back(entry->d_name);
  }
  ::closedir(d);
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
RunSettings read_switches(int argc, char** argv) {
  RunSettings settings;
  const int args = argc - 1;
  if (args == 2 || args == 3) {
    const char* c = argv[2];
    if (std::strlen(c) == 1) {
      settings.commands_case = (*c == 'u' || *c == 'U') ? CaseChoice::upper : CaseChoice::lower;
    }
  }
  if (args == 3) {
    const char* f = argv[3];
    if (std::strlen(f) == 1) {
      settings.functions_case = (*f == 'l' || *f == 'L') ? CaseChoice::lower : CaseChoice::upper;
    }
  }
  return settings;
}

bool locale_is_utf8() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

}  // namespace

void show_help(ByteSink& console) { say(console, help_screen(locale_is_utf8())); }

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

  const int in_fd = open_for_reading(input_name.c_str());
  if (in_fd < 0) {
    fail(failures, kReopenFailed);
    return 1;
  }
  struct stat input_stat;
  if (::fstat(in_fd, &input_stat) != 0) {
    ::close(in_fd);
    fail(failures, kReopenFailed);
    return 1;
  }
  int out_fd = create_locked_temp(kTempName, input_stat);
  if (out_fd < 0) {
    ::close(in_fd);
    fail(failures, kCreateTempFailed);
    return 1;
  }
  // The lock lives on this duplicate until the swap is done; closing the
  // output in its turn must not let another run in.
  const int lock_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
  if (lock_fd < 0) {
    ::close(in_fd);
    ::close(out_fd);
    fail(failures, kCreateTempFailed);
    return 1;
  }
  struct LockRelease {
    int fd;
    ~LockRelease() { ::close(fd); }
  } lock_release{lock_fd};

  const auto owned = std::make_unique_for_overwrite<InPlaceRun>();
  InPlaceRun& run = *owned;
  ByteSink& output = run.output;
  start_background_writer(run.writer, output, out_fd);
  ::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint: no check
  Rewrite& rw = run.rewrite;
  rw.settings = settings;
  rw.output = &output;
  // A summary replaces the running counter, which then goes nowhere.
  unsigned char silent_buffer[4096];
  ByteSink silent{silent_buffer, 0, sizeof silent_buffer, flush_nowhere, nullptr};
  rw.console = options.summary ? &silent : &console;
  start_background_reader(run.reader, in_fd);
  const ReadingChoice classic;
  const ScanResult result =
      read_file_blocks(rw, options.reading != nullptr ? *options.reading : classic, input_name,
                       options.errors, next_block_ahead, &run.reader);
  finish_background_reader(run.reader);
  ::close(in_fd);
  // After a failed read the text is not finished: what is still held goes
  // nowhere.
  if (result == ScanResult::read_failed) output.size = 0;
  finish_background_writer(run.writer, output);
  if (result == ScanResult::read_failed) {
    ::close(out_fd);
    fatal_read_error(failures);
    return 1;
  }
  // The rewritten file takes the place of the input, so it takes its
  // permission bits too.
  ::fchmod(out_fd, input_stat.st_mode & 07777);
  if (output.failed | (::close(out_fd) != 0)) {
    fatal_write_error(failures);
    return 1;
  }

  int status = 0;
  const std::string backup_name = backup_name_for(input_name);
  {
    SignalHold hold;
    ::unlink(backup_name.c_str());  // Often there is none; the rename tells.
    if (!rename_no_replace(input_name.c_str(), backup_name.c_str())) {
      fail(failures, kRenameInputFailed);
      status = 1;
    }
    if (!rename_no_replace(kTempName, input_name.c_str())) {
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
  // A closed standard output must give write errors we can ignore, not a
  // signal that kills the run half-way.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]).starts_with("--")) return run_modes(argc, argv);
  Console classic_console;
  ByteSink& console = classic_console.sink;
  int status = 0;
  const std::string typed_arg = argc > 1 ? argv[1] : "";
  const std::string arg = upcase_first_four(typed_arg);
  if (argc < 2 || arg == "HELP") {
    show_help(console);
  } else {
    const InputNames names = input_names(typed_arg);
    // The classic run's own bytes stay as they are; the hint that --safe
    // exists goes to standard error, after them.
    std::atomic<unsigned long> kept_text_files{0};
    ReadingChoice reading;
    reading.kept_text_files = &kept_text_files;
    InPlaceOptions options;
    options.reading = &reading;
    status = rewrite_in_place(names.built, names.typed, read_switches(argc, argv), console,
                              options);
    sink_drain(console);
    const std::string notice = kept_text_notice(kept_text_files);
    write_all(STDERR_FILENO, reinterpret_cast<const unsigned char*>(notice.data()), notice.size());
  }
  sink_drain(console);
  return status;
}

}  // namespace voke

#include "front/modes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "front/batch.h"
#include "front/headers.h"
#include "front/reading.h"
#include "front/file_names.h"
#include "front/parallel_run.h"
#include "front/block_io.h"
#include "front/platform.h"
#include "front/run.h"
#include "front/unified_diff.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

// The status of a usage error in every mode, and of a failed filter.
constexpr int kTrouble = 2;

constexpr std::string_view kTryHelp = "Try 'voke --help' for more information.\n";

constexpr std::string_view kModes =
    "\r\n"
    "Modes for scripts and editors (any argument begins with --):\r\n"
    "  voke [--commands=U|L] [--functions=U|L] [OPTIONS] PATH...\r\n"
    "                     rewrite each file in place, one summary line each\r\n"
    "  voke --check PATH...   list the files that would change; exit 1 if any\r\n"
    "  voke --diff PATH...    show what would change as a unified diff\r\n"
    "  voke --stdout FILE     write the rewritten text to standard output\r\n"
    "  FILE - reads standard input (--check, --diff, --stdout), named <stdin>\r\n"
    "                         or as --stdin-name=NAME says\r\n"
    "  voke --help, -h        show this screen\r\n"
    "  voke --version, -V     show the version\r\n"
    "A PATH that is a directory stands for every .prg file below it.\r\n"
    "OPTIONS: --only-case    change nothing but the case of letters\r\n"
    "         -j N, --jobs=N work on N files at once (default: all processors)\r\n"
    "         --no-backup    keep no NAME.BAK; the new text flushed to disk first\r\n"
    "         --quiet        no totals line\r\n"
    "         --verbose      the classic counter and report for each file\r\n"
    "  --indent=N|tab         also indent by blocks, N spaces (1-8) or a tab a level\r\n"
    "  --safe                 change only the case of code words: strings,\r\n"
    "                         comments, TEXT blocks, preprocessor lines,\r\n"
    "                         #define names and file names stay as written\r\n"
    "  --include=DIR          with --safe, look for headers in DIR too\r\n";

// Results go to standard output, every failure to standard error. Unlike the
// classic console, a failed write to standard output is noticed and reported.
// Both belong to the caller of the mode, not to a file's run.
struct Streams {
  Streams(FileHandle out_handle, FileHandle err_handle)
      : out_fd(out_handle),
        err_fd(err_handle),
        out_sink(out_handle, kBlockSize, FileSink::Failures::recorded),
        err_sink(err_handle, 4096, FileSink::Failures::recorded) {
    out.immediate = is_terminal(out_fd);
    err.immediate = true;
    err_sink.escape_on_terminal();
  }
  FileHandle out_fd;
  FileHandle err_fd;
  Interrupts* interrupts = nullptr;
  FileSink out_sink;
  FileSink err_sink;
  ByteSink& out = out_sink.sink;
  ByteSink& err = err_sink.sink;
};

void put(ByteSink& sink, std::string_view text) {
  sink_write(sink, text.data(), text.size());
  sink_message_done(sink);
}

void usage_error(Streams& io, std::string_view what) {
  put(io.err, "voke: ");
  put(io.err, what);
  put(io.err, "\n");
  put(io.err, kTryHelp);
}

enum class OptionId {
  commands,
  functions,
  check,
  diff,
  to_stdout,
  verbose,
  version,
  help,
  stdin_name,
  indent,
  safe,
  include,
  jobs,
  quiet,
  no_backup,
  only_case,
};

struct LongOption {
  std::string_view name;
  bool takes_value;
  OptionId id;
};

// In the order the ambiguity message lists them.
constexpr LongOption kOptions[] = {
    {"commands", true, OptionId::commands},
    {"functions", true, OptionId::functions},
    {"check", false, OptionId::check},
    {"diff", false, OptionId::diff},
    {"stdout", false, OptionId::to_stdout},
    {"verbose", false, OptionId::verbose},
    {"version", false, OptionId::version},
    {"help", false, OptionId::help},
    {"jobs", true, OptionId::jobs},
    {"quiet", false, OptionId::quiet},
    {"no-backup", false, OptionId::no_backup},
    {"only-case", false, OptionId::only_case},
    {"stdin-name", true, OptionId::stdin_name},
    {"indent", true, OptionId::indent},
    {"safe", false, OptionId::safe},
    {"include", true, OptionId::include},
};

// The one short option that takes a value: -j N or -jN, for --jobs.
constexpr LongOption kShortJobs = {"j", true, OptionId::jobs};

// The long options as GNU getopt_long reads them, with its messages, in a
// parser of our own that every platform's compiler and C library can build:
// options and FILEs in any order, "--" ends the options, "-" is a FILE, a
// value as "--name=value" or as the next argument, and any unambiguous
// prefix of a name stands for it (an exact name always wins).
class LongOptionParser {
 public:
  explicit LongOptionParser(const std::vector<std::string>& args) : args_(args) {}

  // The next option into `option` and `value`: true while there is one,
  // false at the end or after an error (then `error` holds its message).
  bool next(const LongOption*& option, std::string& value, std::string& error) {
    while (at_ < args_.size()) {
      const std::string& arg = args_[at_++];
      if (done_ || arg == "-" || !arg.starts_with("-")) {
        files_.push_back(arg);
        continue;
      }
      if (arg == "--") {
        done_ = true;
        continue;
      }
      if (!arg.starts_with("--")) {
        if (arg[1] != 'j') {
          error = std::string("invalid option -- '") + arg[1] + "'";
          return false;
        }
        option = &kShortJobs;
        if (arg.size() > 2) {
          value = arg.substr(2);
        } else if (at_ == args_.size()) {
          error = "option requires an argument -- 'j'";
          return false;
        } else {
          value = args_[at_++];
        }
        return true;
      }
      const std::string_view body = std::string_view(arg).substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      option = find(arg, name, error);
      if (option == nullptr) return false;
      if (eq != std::string_view::npos) {
        if (!option->takes_value) {
          error = "option '--" + std::string(option->name) + "' doesn't allow an argument";
          return false;
        }
        value = body.substr(eq + 1);
      } else if (option->takes_value) {
        if (at_ == args_.size()) {
          error = "option '--" + std::string(option->name) + "' requires an argument";
          return false;
        }
        value = args_[at_++];
      }
      return true;
    }
    return false;
  }

  // The FILEs, in the order given.
  std::vector<std::string>& files() { return files_; }

 private:
  static const LongOption* find(const std::string& arg, std::string_view name,
                                std::string& error) {
    const LongOption* found = nullptr;
    std::string all;
    int matches = 0;
    for (const LongOption& o : kOptions) {
      if (o.name == name) return &o;
      if (o.name.starts_with(name)) {
        found = &o;
        ++matches;
        all += " '--" + std::string(o.name) + "'";
      }
    }
    if (matches == 1) return found;
    error = matches == 0 ? "unrecognized option '" + arg + "'"
                         : "option '" + arg + "' is ambiguous; possibilities:" + all;
    return nullptr;
  }

  const std::vector<std::string>& args_;
  std::size_t at_ = 1;
  bool done_ = false;
  std::vector<std::string> files_;
};

// U or L in either case; anything else is refused rather than read as a
// default, since a long option is spelt out on purpose.
bool read_case(std::string_view value, CaseChoice& choice) {
  if (value.size() != 1) return false;
  switch (value[0]) {
    case 'u':
    case 'U':
      choice = CaseChoice::upper;
      return true;
    case 'l':
    case 'L':
      choice = CaseChoice::lower;
      return true;
    default:
      return false;
  }
}

// A count of files at once: 1 or more. More threads than this gain nothing
// on any machine we know of and only cost memory.
constexpr unsigned kMaxJobs = 1024;

bool read_jobs(std::string_view text, unsigned& jobs) {
  unsigned n = 0;
  const char* value = text.data();
  const char* end = value + text.size();
  const auto [at, ec] = std::from_chars(value, end, n);
  if (ec != std::errc{} || at != end || n == 0) return false;
  jobs = std::min(n, kMaxJobs);
  return true;
}

// Parses the arguments; false after a usage error has been reported.
bool parse(const std::vector<std::string>& args, Streams& io, Request& request) {
  LongOptionParser parser(args);
  const LongOption* option = nullptr;
  std::string value;
  std::string error;
  while (parser.next(option, value, error)) {
    Mode wanted = Mode::in_place;
    switch (option->id) {
      case OptionId::commands:
      case OptionId::functions: {
        const bool commands = option->id == OptionId::commands;
        CaseChoice& choice =
            commands ? request.settings.commands_case : request.settings.functions_case;
        if (!read_case(value, choice)) {
          usage_error(io, "invalid value '" + value + "' for --" +
                              (commands ? "commands" : "functions") + " (U or L)");
          return false;
        }
        continue;
      }
      case OptionId::indent:
        if (!read_indent_style(value, request.indent)) {
          usage_error(io, "invalid value '" + value + "' for --indent (1 to 8, or tab)");
          return false;
        }
        continue;
      case OptionId::check:
        wanted = Mode::check;
        break;
      case OptionId::diff:
        wanted = Mode::diff;
        break;
      case OptionId::to_stdout:
        wanted = Mode::to_stdout;
        break;
      case OptionId::verbose:
        request.verbose = true;
        continue;
      case OptionId::version:
        request.version = true;
        continue;
      case OptionId::help:
        request.help = true;
        continue;
      case OptionId::stdin_name:
        request.stdin_name = value;
        continue;
      case OptionId::safe:
        request.reading = Reading::safe;
        continue;
      case OptionId::include:
        request.include_dirs.emplace_back(value);
        continue;
      case OptionId::jobs:
        if (!read_jobs(value, request.jobs)) {
          usage_error(io, "invalid value '" + value + "' for --jobs (a whole number from 1)");
          return false;
        }
        continue;
      case OptionId::quiet:
        request.quiet = true;
        continue;
      case OptionId::no_backup:
        request.no_backup = true;
        continue;
      case OptionId::only_case:
        request.only_case = true;
        continue;
    }
    if (request.mode != Mode::in_place && request.mode != wanted) {
      usage_error(io, "--check, --diff and --stdout exclude each other");
      return false;
    }
    request.mode = wanted;
  }
  if (!error.empty()) {
    usage_error(io, error);
    return false;
  }
  request.files = std::move(parser.files());
  if (request.help || request.version) return true;
  if (!request.include_dirs.empty() && request.reading != Reading::safe) {
    usage_error(io, "--include works with --safe only");
    return false;
  }
  if (request.mode == Mode::to_stdout && request.files.size() != 1) {
    usage_error(io, "--stdout takes exactly one FILE");
    return false;
  }
  if (request.mode == Mode::in_place &&
      std::find(request.files.begin(), request.files.end(), "-") != request.files.end()) {
    usage_error(io, "- (standard input) can be read by --check, --diff and --stdout, not rewritten");
    return false;
  }
  return true;
}

struct Closer {
  FileHandle file;
  bool own;
  ~Closer() {
    if (own) close_file(file);
  }
};

// The filter: one FILE, found as the other modes find it, or standard input.
int stdout_file(Streams& io, const std::string& file, const Request& request,
                const ReadingChoice& reading) {
  std::string name = request.stdin_name;
  FileHandle fd = standard_input();
  if (file != "-") {
    BatchOptions options;
    options.action = BatchOptions::Action::check;
    options.streams = true;  // a FIFO or a device named is read as it comes
    const std::vector<BatchItem> items = plan_batch({file}, options);
    if (items.size() != 1) {
      say_failure(io.err, file, items.empty() ? "no .prg file in it" : "more than one file");
      return kTrouble;
    }
    name = items.front().name;
    if (!items.front().failure.empty()) {
      say_failure(io.err, name, items.front().failure);
      return kTrouble;
    }
    FileStatus st;
    fd = open_named(items.front().path, st, true);
    if (fd == kNoFile) {
      say_failure(io.err, name, "cannot open: " + describe(last_error()));
      return kTrouble;
    }
    if (st.directory) {
      close_file(fd);
      say_failure(io.err, name, describe(kIsADirectory));
      return kTrouble;
    }
  }
  Closer closer{fd, file != "-"};
  // Writing into the file being read would read the new text back, on and
  // on until the disk is full.
  FileStatus st;
  if (file_status(fd, st) && handle_is_file(io.out_fd, st)) {
    say_failure(io.err, name, "input file is output file");
    return kTrouble;
  }
  std::string reason;
  if (!filter_fd(fd, request.settings, request.only_case, request.indent, reading, name, io.out,
                 io.err, reason)) {
    say_failure(io.err, name, reason);
    return kTrouble;
  }
  return 0;
}

int run_request(const Request& request, Streams& io) {
  int status = 0;
  HeaderSearch headers;
  std::atomic<unsigned long> kept_text_files{0};
  ReadingChoice reading;
  reading.reading = request.reading;
  if (request.reading == Reading::safe) {
    headers.dirs = header_dirs(request.include_dirs, environment("INCLUDE"));
    reading.headers = &headers;
  } else {
    reading.kept_text_files = &kept_text_files;
  }
  if (request.help) {
    show_help(io.out);
    put(io.out, kModes);
  } else if (request.version) {
    put(io.out, "voke " VOKE_VERSION "\n");
  } else if (request.files.empty() && request.mode != Mode::to_stdout) {
    // A hook run by xargs over no files at all has nothing to check.
    put(io.err, "voke: nothing to do\n");
  } else if (request.mode == Mode::to_stdout) {
    status = stdout_file(io, request.files.front(), request, reading);
  } else {
    BatchOptions options;
    options.action = request.mode == Mode::check  ? BatchOptions::Action::check
                     : request.mode == Mode::diff ? BatchOptions::Action::diff
                                                  : BatchOptions::Action::in_place;
    options.settings = request.settings;
    options.only_case = request.only_case;
    options.indent = request.indent;
    options.reading = &reading;
    options.no_backup = request.no_backup;
    options.verbose = request.verbose;
    options.quiet = request.quiet;
    options.jobs = request.jobs != 0 ? request.jobs : available_processors();
    options.out_fd = io.out_fd;
    options.out_terminal = is_terminal(io.out_fd);
    options.err_fd = io.err_fd;
    options.interrupts = io.interrupts;
    options.stdin_name = request.stdin_name;
    try {
      status = run_batch(plan_batch(request.files, options), options, io.out, io.err);
    } catch (const std::bad_alloc&) {
      say_failure(io.err, "voke", "memory exhausted");
      status = request.mode == Mode::in_place ? 1 : kTrouble;
    }
  }
  put(io.err, kept_text_notice(kept_text_files));
  sink_drain(io.out);
  if (io.out.failed) {
    // Lost output is a failure of its own; the in-place rewrite keeps its
    // statuses 0 and 1 since the files themselves were dealt with.
    say_failure(io.err, "standard output", "write error");
    const bool rewriting = request.mode == Mode::in_place && !request.help && !request.version;
    status = std::max(status, rewriting ? 1 : kTrouble);
  }
  return status;
}

}  // namespace

void say_failure(ByteSink& errors, std::string_view name, std::string_view what) {
  std::string line = "voke: ";
  line += name;
  line += ": ";
  line += what;
  line += '\n';
  put(errors, line);
}

std::string summary_line(std::string_view name, const RunCounters& counters) {
  std::string line(name);
  auto add = [&line](std::string_view before, std::uint64_t count, std::string_view after) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
    line += before;
    line.append(digits, end);
    line += after;
  };
  add(": ", counters.lines, " lines");
  add(", ", counters.comment_lines, " comment lines");
  add(", ", counters.words_analysed, " words analyzed");
  add(", ", counters.commands_converted, " commands converted\n");
  return line;
}

int run_request(const Request& request, FileHandle out_fd, FileHandle err_fd) {
  Streams io(out_fd, err_fd);
  const int status = run_request(request, io);
  sink_drain(io.err);
  return status;
}

int run_modes(const std::vector<std::string>& args) {
  // Before any thread starts, so that every one keeps the signals blocked.
  Interrupts interrupts;
  Streams io(standard_output(), standard_error());
  io.interrupts = &interrupts;
  Request request;
  int status = kTrouble;
  try {
    if (parse(args, io, request)) {
      status = run_request(request, io);
    } else {
      sink_drain(io.out);
    }
  } catch (const std::bad_alloc&) {
    // Before any file was begun, or between two.
    put(io.err, "voke: out of memory\n");
    status = request.mode == Mode::in_place ? 1 : kTrouble;
  }
  sink_drain(io.err);
  return status;
}


}  // namespace voke

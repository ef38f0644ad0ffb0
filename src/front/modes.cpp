#include "front/modes.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "front/posix_io.h"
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
  Streams(int out_descriptor, int err_descriptor)
      : out_fd(out_descriptor),
        err_fd(err_descriptor),
        out_sink(out_descriptor, kBlockSize, FdSink::Failures::recorded),
        err_sink(err_descriptor, 4096, FdSink::Failures::recorded) {
    out.immediate = ::isatty(out_fd) == 1;
    err.immediate = true;
  }
  int out_fd;
  int err_fd;
  Interrupts* interrupts = nullptr;
  FdSink out_sink;
  FdSink err_sink;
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

enum OptionId : int {
  kCommands = 256,
  kFunctions,
  kCheck,
  kDiff,
  kStdout,
  kVerbose,
  kVersion,
  kHelp,
  kJobs,
  kQuiet,
  kNoBackup,
  kOnlyCase,
  kStdinName,
  kIndent,
  kSafe,
  kInclude,
};

constexpr option kOptions[] = {
    {"commands", required_argument, nullptr, kCommands},
    {"functions", required_argument, nullptr, kFunctions},
    {"check", no_argument, nullptr, kCheck},
    {"diff", no_argument, nullptr, kDiff},
    {"stdout", no_argument, nullptr, kStdout},
    {"verbose", no_argument, nullptr, kVerbose},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, kHelp},
    {"jobs", required_argument, nullptr, kJobs},
    {"quiet", no_argument, nullptr, kQuiet},
    {"no-backup", no_argument, nullptr, kNoBackup},
    {"only-case", no_argument, nullptr, kOnlyCase},
    {"stdin-name", required_argument, nullptr, kStdinName},
    {"indent", required_argument, nullptr, kIndent},
    {"safe", no_argument, nullptr, kSafe},
    {"include", required_argument, nullptr, kInclude},
    {nullptr, 0, nullptr, 0},
};

// U or L in either case; anything else is refused rather than read as a
// default, since a long option is spelt out on purpose.
bool read_case(const char* value, CaseChoice& choice) {
  if (std::strlen(value) != 1) return false;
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

bool read_jobs(const char* value, unsigned& jobs) {
  unsigned n = 0;
  const char* end = value + std::strlen(value);
  const auto [at, ec] = std::from_chars(value, end, n);
  if (ec != std::errc{} || at != end || n == 0) return false;
  jobs = std::min(n, kMaxJobs);
  return true;
}

// Parses the arguments; false after a usage error has been reported.
bool parse(int argc, char** argv, Streams& io, Request& request) {
  // getopt_long names the program by argv[0] in its messages; a copy lets it
  // say "voke" whatever path started us, and lets it permute freely.
  std::vector<char*> args(argv, argv + argc);
  char program[] = "voke";
  args[0] = program;
  args.push_back(nullptr);
  optind = 1;
  opterr = 1;
  for (;;) {
    // "-" hands each FILE over in its place, so an option after a FILE is
    // read as one even when POSIXLY_CORRECT would have getopt stop at the
    // first FILE ("voke dry.prg --check" must not rewrite dry.prg).
    const int id = getopt_long(argc, args.data(), "-j:", kOptions, nullptr);
    if (id == -1) break;
    Mode wanted;
    switch (id) {
      case 1:
        request.files.emplace_back(optarg);
        continue;
      case kCommands:
      case kFunctions: {
        CaseChoice& choice =
            id == kCommands ? request.settings.commands_case : request.settings.functions_case;
        if (!read_case(optarg, choice)) {
          usage_error(io, std::string("invalid value '") + optarg + "' for --" +
                              (id == kCommands ? "commands" : "functions") + " (U or L)");
          return false;
        }
        continue;
      }
      case kCheck:
        wanted = Mode::check;
        break;
      case kDiff:
        wanted = Mode::diff;
        break;
      case kStdout:
        wanted = Mode::to_stdout;
        break;
      case kVerbose:
        request.verbose = true;
        continue;
      case kVersion:
        request.version = true;
        continue;
      case kHelp:
        request.help = true;
        continue;
      case 'j':
      case kJobs:
        if (!read_jobs(optarg, request.jobs)) {
          usage_error(io, std::string("invalid value '") + optarg +
                              "' for --jobs (a whole number from 1)");
          return false;
        }
        continue;
      case kQuiet:
        request.quiet = true;
        continue;
      case kNoBackup:
        request.no_backup = true;
        continue;
      case kOnlyCase:
        request.only_case = true;
        continue;
      case kStdinName:
        request.stdin_name = optarg;
        continue;
      case kSafe:
        request.reading = Reading::safe;
        continue;
      case kInclude:
        request.include_dirs.emplace_back(optarg);
        continue;
      case kIndent:
        if (!read_indent_style(optarg, request.indent)) {
          usage_error(io,
                      std::string("invalid value '") + optarg + "' for --indent (1 to 8, or tab)");
          return false;
        }
        continue;
      default:
        // getopt_long has said what was wrong.
        put(io.err, kTryHelp);
        return false;
    }
    if (request.mode != Mode::in_place && request.mode != wanted) {
      usage_error(io, "--check, --diff and --stdout exclude each other");
      return false;
    }
    request.mode = wanted;
  }
  // Whatever follows "--".
  request.files.insert(request.files.end(), args.begin() + optind, args.begin() + argc);
  if (request.help || request.version) return true;
  if (!request.include_dirs.empty() && request.reading != Reading::safe) {
    usage_error(io, "--include works with --safe only");
    return false;
  }
  if (request.only_case && request.indent.width != 0) {
    // Indenting changes more than the case of letters.
    usage_error(io, "--indent and --only-case exclude each other");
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
  int fd;
  ~Closer() {
    if (fd > STDERR_FILENO) ::close(fd);
  }
};

// The filter: one FILE, found as the other modes find it, or standard input.
int stdout_file(Streams& io, const std::string& file, const Request& request,
                const ReadingChoice& reading) {
  std::string name = request.stdin_name;
  int fd = STDIN_FILENO;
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
    struct stat st;
    fd = open_named(items.front().path, st, true);
    if (fd < 0) {
      say_failure(io.err, name, "cannot open: " + system_reason(errno));
      return kTrouble;
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      say_failure(io.err, name, system_reason(EISDIR));
      return kTrouble;
    }
  }
  Closer closer{fd};
  // Writing into the file being read would read the new text back, on and
  // on until the disk is full.
  struct stat st;
  if (status_of(fd, st) && fd_is_file(io.out_fd, st)) {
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
    options.jobs = request.jobs != 0 ? request.jobs : usable_processors();
    options.out_fd = io.out_fd;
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

int run_request(const Request& request, int out_fd, int err_fd) {
  Streams io(out_fd, err_fd);
  const int status = run_request(request, io);
  sink_drain(io.err);
  return status;
}

int run_modes(int argc, char** argv) {
  // Before any thread starts, so that every one keeps the signals blocked.
  Interrupts interrupts;
  Streams io(STDOUT_FILENO, STDERR_FILENO);
  io.interrupts = &interrupts;
  Request request;
  int status = kTrouble;
  try {
    if (parse(argc, argv, io, request)) {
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

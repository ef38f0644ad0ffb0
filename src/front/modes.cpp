#include "front/modes.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "front/file_names.h"
#include "front/posix_io.h"
#include "front/reading.h"
#include "front/run.h"
#include "front/unified_diff.h"
#include "rewrite/indent.h"
#include "voke/rewrite.h"

namespace voke {
namespace {

// Exit statuses of --check and --diff; usage errors give kTrouble in every mode.
constexpr int kUnchanged = 0;
constexpr int kWouldChange = 1;
constexpr int kTrouble = 2;

constexpr std::string_view kTryHelp = "Try 'voke --help' for more information.\n";

constexpr std::string_view kModes =
    "\r\n"
    "Modes for scripts and editors (any argument begins with --):\r\n"
    "  voke [--commands=U|L] [--functions=U|L] [--verbose] FILE...\r\n"
    "                     rewrite each FILE in place, one summary line each\r\n"
    "  voke --check FILE...   list the files that would change; exit 1 if any\r\n"
    "  voke --diff FILE...    show what would change as a unified diff\r\n"
    "  voke --stdout FILE     write the rewritten text to standard output\r\n"
    "  FILE - reads standard input (--check, --diff, --stdout), named <stdin>\r\n"
    "                         or as --stdin-name=NAME says\r\n"
    "  --indent=N|tab         also indent by blocks, N spaces (1-8) or a tab a level\r\n"
    "  --safe                 change only the case of code words: strings,\r\n"
    "                         comments, TEXT blocks, preprocessor lines,\r\n"
    "                         #define names and file names stay as written\r\n"
    "  --include=DIR          with --safe, look for headers in DIR too\r\n"
    "  voke --help, -h        show this screen\r\n"
    "  voke --version, -V     show the version\r\n";

// Results go to standard output, every failure to standard error. Unlike the
// classic console, a failed write to standard output is noticed and reported.
// Both belong to the caller of the mode, not to a file's run.
struct Streams {
  Streams(int out_descriptor, int err_descriptor)
      : out_fd(out_descriptor),
        out_sink(out_descriptor, kBlockSize, FdSink::Failures::recorded),
        err_sink(err_descriptor, 4096, FdSink::Failures::recorded) {
    out.immediate = ::isatty(out_fd) == 1;
    err.immediate = true;
  }
  int out_fd;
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
    const int id = getopt_long(argc, args.data(), "-", kOptions, nullptr);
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
      case kIndent:
        if (!read_indent_style(optarg, request.indent)) {
          usage_error(io,
                      std::string("invalid value '") + optarg + "' for --indent (1 to 8, or tab)");
          return false;
        }
        continue;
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
      case kStdinName:
        request.stdin_name = optarg;
        continue;
      case kSafe:
        request.reading = Reading::safe;
        continue;
      case kInclude:
        request.include_dirs.emplace_back(optarg);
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
  if (request.mode == Mode::to_stdout && request.files.size() != 1) {
    usage_error(io, "--stdout takes exactly one FILE");
    return false;
  }
  if (request.mode == Mode::in_place &&
      std::find(request.files.begin(), request.files.end(), "-") != request.files.end()) {
    usage_error(io, "- (standard input) can be read by --check, --diff and --stdout, not rewritten");
    return false;
  }
  if (!request.include_dirs.empty() && request.reading != Reading::safe) {
    usage_error(io, "--include works with --safe only");
    return false;
  }
  return true;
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

// True when the results would be written into the file open on `fd`, the
// input itself: refused, as cat refuses it, before anything is written.
bool output_is_input(Streams& io, int fd, const std::string& name) {
  struct stat st;
  if (!status_of(fd, st) || !fd_is_file(io.out_fd, st)) return false;
  say_failure(io.err, name, "input file is output file");
  return true;
}

// Opens FILE as the classic run finds it. `name` becomes the name found on
// disk, or the built name when nothing was found (which is reported). Only
// a regular file is opened, unless `streams` (a FIFO, a device) is set;
// a file the session has dealt with already gives -2.
int open_input(Streams& io, Session& session, const std::string& file, std::string& name,
               bool streams = false) {
  const InputNames names = input_names(file);
  const FoundInput found =
      find_input(names.built, names.typed, session, trailing_dots_trimmed(file));
  name = !found.name.empty() ? found.name : !found.seen.empty() ? found.seen : names.typed;
  if (found.name.empty()) {
    say_failure(io.err, name, not_found_reason(name, found.error));
    return -1;
  }
  const auto [dir, base] = split_path(name);
  struct stat st;
  const int dir_fd = open_directory(dir.empty() ? "." : std::string(dir));
  const int fd = dir_fd < 0 ? -1 : open_input_at(dir_fd, std::string(base).c_str(), st, streams);
  const int error = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  if (fd < 0) {
    // A socket does not open at all.
    say_failure(io.err, name, error == ENXIO ? "not a regular file" : not_found_reason(name, error));
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !streams) {
    // A FIFO or a device may never end, and --check has nothing to compare.
    ::close(fd);
    say_failure(io.err, name, "not a regular file");
    return -1;
  }
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (const auto done = session.done.find(key); done != session.done.end()) {
    ::close(fd);
    say_failure(io.err, name, "the same file as " + done->second + ", done once");
    return -2;
  }
  session.done.emplace(key, name);
  return fd;
}

struct Closer {
  int fd;
  ~Closer() {
    if (fd > STDERR_FILENO) ::close(fd);
  }
};

// What one rewrite of one file or stream in these modes owns: its read
// buffer and its counts (it shows no counter). Where the text goes is the
// caller's choice.
struct StreamRun {
  // The scanner reads the text in place with wide loads: a buffer on a
  // cache-line boundary keeps them from splitting lines (a quarter of the
  // run's time on a heap block's 16-byte alignment).
  struct alignas(64) InBuffer {
    unsigned char bytes[kScanBufferSize];
  };
  std::unique_ptr<InBuffer> in_buffer = std::make_unique_for_overwrite<InBuffer>();
  RunCounters counters;
};

// How a file's rewritten text is laid out by blocks, if it is: the style,
// and where the lines that don't balance are named.
struct Layout {
  IndentStyle style;
  ByteSink* messages = nullptr;
};

// The reads of a scan, shown to the indenter as the stored text.
struct StoredTee {
  ReadFn read;
  void* context;
  Indenter* indenter;
};

long read_and_show(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& tee = *static_cast<StoredTee*>(context);
  const long got = tee.read(tee.context, buffer, capacity);
  if (got > 0) indent_stored(*tee.indenter, buffer, static_cast<std::size_t>(got));
  return got;
}

// Runs the rewrite of the input on `fd` into `output`, re-indented when
// `layout` asks for it (naming the file `name`). True when the input was
// read to its end; otherwise `why` says what failed.
bool rewrite_fd(StreamRun& run, int fd, const RunSettings& settings, ByteSink& output,
                const Layout& layout, const ReadingChoice& reading, ByteSink* errors,
                std::string_view name, std::string& why, ReadFn read = read_fd,
                void* context = nullptr) {
  why = "read error";
  RewriteSetup setup;
  setup.settings = settings;
  setup.output = &output;
  FileSpill spill;
  start_file_spill(spill);
  setup.spill = &spill.spill;
  int read_context = fd;
  if (context == nullptr) context = &read_context;
  IndentedSink indented;
  StoredTee tee{read, context, &indented.indenter};
  if (layout.style.width != 0) {
    indented_sink_begin(indented, layout.style, output, layout.messages, name, kBlockSize);
    setup.output = &indented.input;
    read = read_and_show;
    context = &tee;
  }
  const ScanResult result =
      read_file_source(setup, reading, std::string(name), errors, read, context,
                       run.in_buffer->bytes, kScanBufferSize, run.counters);
  if (result == ScanResult::read_failed) return false;
  if (spill.failed) {
    why = spill.why;
    return false;
  }
  if (setup.output == &indented.input) indented_sink_end(indented);
  sink_drain(output);
  return true;
}

// Compares the rewritten text with the stored bytes as it is made, so memory
// stays bounded and the scan stops at the first difference.
struct Comparison {
  explicit Comparison(int input) : fd(input) {}
  int fd;
  off_t offset = 0;
  bool differs = false;
  bool read_failed = false;
  std::unique_ptr<unsigned char[]> stored =
      std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
};

long read_at(int fd, unsigned char* buffer, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool compare_block(void* context, const unsigned char* data, std::size_t size) {
  auto& c = *static_cast<Comparison*>(context);
  while (size != 0) {
    const long got = read_at(c.fd, c.stored.get(), std::min(size, kBlockSize), c.offset);
    if (got < 0) {
      c.read_failed = true;
      return false;
    }
    const auto n = static_cast<std::size_t>(got);
    if (n == 0 || std::memcmp(c.stored.get(), data, n) != 0) {
      c.differs = true;
      return false;
    }
    c.offset += got;
    data += n;
    size -= n;
  }
  return true;
}

// 0 when the file would stay as it is, 1 when it would change, 2 on a failure.
int check_file(Streams& io, Session& session, const std::string& file, const RunSettings& settings,
               const std::string& stdin_name, const Layout& layout,
               const ReadingChoice& reading) {
  std::string name;
  int fd;
  if (file == "-") {
    // The comparison reads the stored bytes at offsets: standard input is
    // first copied to an unnamed temporary file, in bounded memory.
    name = stdin_name;
    if (output_is_input(io, STDIN_FILENO, name)) return kTrouble;
    std::string why;
    fd = copy_to_unnamed_temp(STDIN_FILENO, why);
    if (fd < 0) {
      say_failure(io.err, name, why);
      return kTrouble;
    }
  } else {
    fd = open_input(io, session, file, name);
  }
  if (fd == -2) return kUnchanged;
  if (fd < 0) return kTrouble;
  Closer closer{fd};
  if (file != "-" && output_is_input(io, fd, name)) return kTrouble;
  Comparison comparison{fd};
  const auto out_buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  ByteSink output{out_buffer.get(), 0, kBlockSize, compare_block, &comparison};
  StreamRun run;
  std::string why;
  bool read_ok = rewrite_fd(run, fd, settings, output, layout, reading, &io.err, name, why);
  bool differs = comparison.differs;
  if (read_ok && !comparison.read_failed && !differs) {
    // Stored bytes beyond the rewritten text (after a Ctrl-Z) would go.
    unsigned char extra;
    const long got = read_at(fd, &extra, 1, comparison.offset);
    read_ok = got >= 0;
    differs = got > 0;
  }
  if (!read_ok || comparison.read_failed) {
    say_failure(io.err, name, comparison.read_failed ? "read error" : why);
    return kTrouble;
  }
  if (!differs) return kUnchanged;
  put(io.out, name);
  put(io.out, "\n");
  return kWouldChange;
}

// Keeps a copy of every raw block the scan reads.
struct Tee {
  int fd;
  std::string* raw;
};

long read_and_keep(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& tee = *static_cast<Tee*>(context);
  int fd = tee.fd;
  const long got = read_fd(&fd, buffer, capacity);
  if (got > 0) {
    tee.raw->append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
  }
  return got;
}

int diff_file(Streams& io, Session& session, const std::string& file, const RunSettings& settings,
              const std::string& stdin_name, const Layout& layout,
              const ReadingChoice& reading) {
  std::string name = stdin_name;
  const int fd = file == "-" ? STDIN_FILENO : open_input(io, session, file, name);
  if (fd == -2) return kUnchanged;
  if (fd < 0) return kTrouble;
  Closer closer{fd};
  if (output_is_input(io, fd, name)) return kTrouble;
  std::string stored;
  std::string rewritten;
  unsigned char out_buffer[4096];
  ByteSink output{out_buffer, 0, sizeof out_buffer, flush_to_string, &rewritten};
  Tee tee{fd, &stored};
  StreamRun run;
  std::string why;
  if (!rewrite_fd(run, fd, settings, output, layout, reading, &io.err, name, why, read_and_keep,
                  &tee)) {
    say_failure(io.err, name, why);
    return kTrouble;
  }
  // The scan stops reading at a Ctrl-Z; what follows belongs to the stored
  // bytes all the same.
  for (;;) {
    unsigned char block[kBlockSize];
    const long got = read_and_keep(&tee, block, sizeof block);
    if (got == 0) break;
    if (got < 0) {
      say_failure(io.err, name, "read error");
      return kTrouble;
    }
  }
  const bool differs =
      write_unified_diff(io.out, file == "-" ? name : diff_path(name), stored, rewritten);
  sink_message_done(io.out);
  return differs ? kWouldChange : kUnchanged;
}

int stdout_file(Streams& io, const std::string& file, const RunSettings& settings,
                const std::string& stdin_name, const Layout& layout,
                const ReadingChoice& reading) {
  std::string name = stdin_name;
  int fd = STDIN_FILENO;
  Session session;
  if (file != "-") {
    fd = open_input(io, session, file, name, true);
    if (fd < 0) return kTrouble;
  }
  Closer closer{fd};
  // Writing into the file being read would read the new text back, on and
  // on until the disk is full.
  struct stat st;
  if (status_of(fd, st) && fd_is_file(io.out_fd, st)) {
    say_failure(io.err, name, "input file is output file");
    return kTrouble;
  }
  StreamRun run;
  std::string why;
  if (!rewrite_fd(run, fd, settings, io.out, layout, reading, &io.err, name, why)) {
    say_failure(io.err, name, why);
    return kTrouble;
  }
  return 0;
}

int run_request(const Request& request, Streams& io) {
  int status = 0;
  const Layout layout{request.indent, &io.err};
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
  } else if (request.mode == Mode::in_place) {
    Session session;
    for (const std::string& file : request.files) {
      const InputNames names = input_names(file);
      const InPlaceOptions options{.summary = !request.verbose,
                                   .classic = false,
                                   .errors = &io.err,
                                   .same_file_system = true,
                                   .interrupts = io.interrupts,
                                   .trimmed = trailing_dots_trimmed(file),
                                   .name_first = request.verbose,
                                   .indent = request.indent,
                                   .reading = &reading};
      try {
        if (rewrite_in_place(names.built, names.typed, request.settings, io.out, session,
                             options) != 0) {
          status = 1;
        }
      } catch (const std::bad_alloc&) {
        // The run's own objects have removed its temporary file on the way.
        say_failure(io.err, file, "out of memory; nothing changed");
        status = 1;
      }
    }
  } else if (request.mode == Mode::to_stdout) {
    try {
      status = stdout_file(io, request.files.front(), request.settings, request.stdin_name,
                           layout, reading);
    } catch (const std::bad_alloc&) {
      say_failure(io.err, request.files.front(), "out of memory");
      status = kTrouble;
    }
  } else {
    Session session;
    for (const std::string& file : request.files) {
      int one = kTrouble;
      try {
        one = request.mode == Mode::check
                  ? check_file(io, session, file, request.settings, request.stdin_name, layout,
                               reading)
                  : diff_file(io, session, file, request.settings, request.stdin_name, layout,
                              reading);
      } catch (const std::bad_alloc&) {
        // --diff holds the file and its new text; say so, as diff does.
        say_failure(io.err, file,
                    request.mode == Mode::diff ? "memory exhausted" : "out of memory");
      }
      status = std::max(status, one);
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

#include "front/modes.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "front/file_names.h"
#include "front/block_io.h"
#include "front/platform.h"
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
  Streams(FileHandle out_handle, FileHandle err_handle)
      : out_file(out_handle),
        out_sink(out_handle, kBlockSize, FileSink::Failures::recorded),
        err_sink(err_handle, 4096, FileSink::Failures::recorded) {
    out.immediate = is_terminal(out_file);
    err.immediate = true;
  }
  FileHandle out_file;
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
};

struct LongOption {
  std::string_view name;
  bool takes_value;
  OptionId id;
};

// In the order the ambiguity message lists them.
constexpr LongOption kOptions[] = {
    {"commands", true, OptionId::commands}, {"functions", true, OptionId::functions},
    {"check", false, OptionId::check},      {"diff", false, OptionId::diff},
    {"stdout", false, OptionId::to_stdout}, {"verbose", false, OptionId::verbose},
    {"version", false, OptionId::version},  {"help", false, OptionId::help},
    {"stdin-name", true, OptionId::stdin_name}, {"indent", true, OptionId::indent},
    {"safe", false, OptionId::safe},            {"include", true, OptionId::include},
};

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
        error = std::string("invalid option -- '") + arg[1] + "'";
        return false;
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

// Opens FILE as the classic run finds it. `name` becomes the name found on
// disk, or the built name when nothing was found (which is reported). Only
// a regular file is opened, unless `streams` (a FIFO, a device) is set;
// a file the session has dealt with already gives -2.
FileHandle open_input(Streams& io, Session& session, const std::string& file, std::string& name,
                      bool& repeat, bool streams = false) {
  repeat = false;
  const InputNames names = input_names(file);
  const FoundInput found =
      find_input(names.built, names.typed, session, trailing_dots_trimmed(file));
  name = !found.name.empty() ? found.name : !found.seen.empty() ? found.seen : names.typed;
  if (found.name.empty()) {
    say_failure(io.err, name, not_found_reason(name, found.error));
    return kNoFile;
  }
  const auto [dir_part, base] = split_path(name);
  FileStatus st;
  Directory dir;
  FileHandle input = kNoFile;
  if (open_directory(dir_part.empty() ? "." : std::string(dir_part), dir)) {
    input = open_input_at(dir, std::string(base), st, streams);
  }
  if (input == kNoFile) {
    const SystemError error = last_error();
    // A socket does not open at all.
    FileStatus named;
    const bool socket = status_at(dir, std::string(base), named, true) && !named.regular &&
                        !named.directory && !is_missing(error);
    say_failure(io.err, name, socket ? "not a regular file" : not_found_reason(name, error));
    return kNoFile;
  }
  if (!st.regular && !streams) {
    // A FIFO or a device may never end, and --check has nothing to compare.
    close_file(input);
    say_failure(io.err, name, "not a regular file");
    return kNoFile;
  }
  const auto key = std::make_pair(st.device, st.inode);
  if (const auto done = session.done.find(key); done != session.done.end()) {
    close_file(input);
    say_failure(io.err, name, "the same file as " + done->second + ", done once");
    repeat = true;
    return kNoFile;
  }
  session.done.emplace(key, name);
  return input;
}

// Closes an input opened here; standard input stays open.
struct Closer {
  FileHandle file;
  ~Closer() {
    if (file != kNoFile && file != standard_input()) close_file(file);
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

// Runs the rewrite of the input `file` into `output`, re-indented when
// `layout` asks for it (naming the file `name`). True when the input was
// read to its end; otherwise `why` says what failed.
bool rewrite_file(StreamRun& run, FileHandle file, const RunSettings& settings, ByteSink& output,
                  const Layout& layout, const ReadingChoice& reading, ByteSink* errors,
                  std::string_view name, std::string& why, ReadFn read = read_file_block,
                  void* context = nullptr) {
  why = "read error";
  RewriteSetup setup;
  setup.settings = settings;
  setup.output = &output;
  FileSpill spill;
  start_file_spill(spill);
  setup.spill = &spill.spill;
  FileHandle read_context = file;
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
  explicit Comparison(FileHandle input) : file(input) {}
  FileHandle file;
  std::uint64_t offset = 0;
  bool differs = false;
  bool read_failed = false;
  std::unique_ptr<unsigned char[]> stored =
      std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
};

bool compare_block(void* context, const unsigned char* data, std::size_t size) {
  auto& c = *static_cast<Comparison*>(context);
  while (size != 0) {
    const long got = read_at(c.file, c.stored.get(), std::min(size, kBlockSize), c.offset);
    if (got < 0) {
      c.read_failed = true;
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

// 0 when the file would stay as it is, 1 when it would change, 2 on a failure.
int check_file(Streams& io, Session& session, const std::string& file, const RunSettings& settings,
               const std::string& stdin_name, const Layout& layout,
               const ReadingChoice& reading) {
  std::string name;
  FileHandle input;
  bool repeat = false;
  if (file == "-") {
    // The comparison reads the stored bytes at offsets: standard input is
    // first copied to an unnamed temporary file, in bounded memory.
    name = stdin_name;
    std::string why;
    input = copy_to_unnamed_temp(standard_input(), why);
    if (input == kNoFile) {
      say_failure(io.err, name, why);
      return kTrouble;
    }
  } else {
    input = open_input(io, session, file, name, repeat);
  }
  if (input == kNoFile) return repeat ? kUnchanged : kTrouble;
  Closer closer{input};
  Comparison comparison{input};
  const auto out_buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  ByteSink output{out_buffer.get(), 0, kBlockSize, compare_block, &comparison};
  StreamRun run;
  std::string why;
  bool read_ok = rewrite_file(run, input, settings, output, layout, reading, &io.err, name, why);
  bool differs = comparison.differs;
  if (read_ok && !comparison.read_failed && !differs) {
    // Stored bytes beyond the rewritten text (after a Ctrl-Z) would go.
    unsigned char extra;
    const long got = read_at(input, &extra, 1, comparison.offset);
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
  FileHandle file;
  std::string* raw;
};

long read_and_keep(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& tee = *static_cast<Tee*>(context);
  const long got = read_some(tee.file, buffer, capacity);
  if (got > 0) {
    tee.raw->append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
  }
  return got;
}

int diff_file(Streams& io, Session& session, const std::string& file, const RunSettings& settings,
              const std::string& stdin_name, const Layout& layout,
              const ReadingChoice& reading) {
  std::string name = stdin_name;
  bool repeat = false;
  const FileHandle input =
      file == "-" ? standard_input() : open_input(io, session, file, name, repeat);
  if (input == kNoFile) return repeat ? kUnchanged : kTrouble;
  Closer closer{input};
  std::string stored;
  std::string rewritten;
  unsigned char out_buffer[4096];
  ByteSink output{out_buffer, 0, sizeof out_buffer, flush_to_string, &rewritten};
  Tee tee{input, &stored};
  StreamRun run;
  std::string why;
  if (!rewrite_file(run, input, settings, output, layout, reading, &io.err, name, why,
                    read_and_keep, &tee)) {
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
  FileHandle input = standard_input();
  Session session;
  if (file != "-") {
    bool repeat = false;
    input = open_input(io, session, file, name, repeat, true);
    if (input == kNoFile) return kTrouble;
  }
  Closer closer{input};
  // Writing into the file being read would read the new text back, on and
  // on until the disk is full.
  FileStatus st;
  if (file_status(input, st) && handle_is_file(io.out_file, st)) {
    say_failure(io.err, name, "input file is output file");
    return kTrouble;
  }
  StreamRun run;
  std::string why;
  if (!rewrite_file(run, input, settings, io.out, layout, reading, &io.err, name, why)) {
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
      if (rewrite_in_place(names.built, names.typed, request.settings, io.out, session,
                           options) != 0) {
        status = 1;
      }
    }
  } else if (request.mode == Mode::to_stdout) {
    status = stdout_file(io, request.files.front(), request.settings, request.stdin_name, layout,
                         reading);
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
        say_failure(io.err, file, "memory exhausted");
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

int run_request(const Request& request, FileHandle out_file, FileHandle err_file) {
  Streams io(out_file, err_file);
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
  if (parse(args, io, request)) {
    status = run_request(request, io);
  } else {
    sink_drain(io.out);
  }
  sink_drain(io.err);
  return status;
}

}  // namespace voke

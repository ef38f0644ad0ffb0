#include "front/headers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "front/file_names.h"
#include "front/modes.h"
#include "front/block_io.h"
#include "front/platform.h"
#include "front/platform_common.h"
#include "rewrite/ascii.h"

namespace voke {

std::vector<std::string> header_dirs(const std::vector<std::string>& include_dirs,
                                     const char* include_env) {
  std::vector<std::string> dirs = include_dirs;
  if (include_env == nullptr) return dirs;
  std::string_view rest = include_env;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(kPathListSeparators);
    const std::string_view dir = rest.substr(0, cut);
    if (!dir.empty()) dirs.emplace_back(dir);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return dirs;
}

namespace {

std::string header_quoted(std::string_view header) {
  std::string text = "header \"";
  // A control byte in the name would reach the terminal as one.
  for (char c : header) text += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return text + "\"";
}

}  // namespace

std::string header_missing_text(std::string_view header) {
  return header_quoted(header) +
         " not found; words it may define are kept as written (give --include=DIR)";
}

std::string header_unreadable_text(std::string_view header, std::string_view why) {
  return header_quoted(header) + " cannot be read: " + std::string(why) +
         "; words it may define are kept as written";
}

namespace {

std::string dir_of(std::string_view path) { return std::string(split_path(path).first); }

// The header's name as a path here: DOS programs write '\'.
std::string as_path(std::string_view header) {
  std::string path(header);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// The name folded as equal_ignoring_case compares names.
std::string folded(std::string_view name) {
  std::string f(name);
  for (char& c : f) c = static_cast<char>(kToUpper[static_cast<unsigned char>(c)]);
  return f;
}

// `name` in `dir` (empty: the current directory) as written, or else the
// first name there that equals its last part without regard to case, as the
// programs were written for file systems that ignore case. Each directory
// is listed once a run: a file that includes a missing header a million
// times would list it a million times.
std::string find_in(HeaderSearch& search, const std::string& dir, const std::string& name,
                    std::string& why) {
  std::string exact = dir;
  if (!exact.empty() && exact.back() != '/') exact += '/';
  exact += name;
  if (readable_file(exact)) return exact;
  // A file that is there but cannot be opened (its permissions) is said so,
  // not said to be missing; a name Windows would open as a device is not
  // looked at at all.
  const SystemError error = last_error();
  const bool windows = std::string_view(kPathSeparators).find(':') != std::string_view::npos;
  FileStatus there;
  if (why.empty() && !is_missing(error) && !(windows && names_windows_device(exact)) &&
      name_status(exact, there) == 0 && there.regular) {
    why = describe(error);
  }
  const auto [sub, last] = split_path(exact);
  const std::string where = sub.empty() ? std::string(".") : std::string(sub);
  auto listed = search.listings.find(where);
  if (listed == search.listings.end()) {
    std::vector<std::string> names;
    list_directory(where, names);
    std::sort(names.begin(), names.end());
    auto& by_folded = search.listings[where];
    for (std::string& n : names) by_folded[folded(n)].push_back(std::move(n));
    listed = search.listings.find(where);
  }
  const auto candidates = listed->second.find(folded(last));
  if (candidates == listed->second.end()) return {};
  for (const std::string& candidate : candidates->second) {
    std::string path = std::string(sub) + candidate;
    if (readable_file(path)) return path;
  }
  return {};
}

// Finds a header: beside the file that includes it, beside the tidied file,
// then in the search directories. Empty when it is nowhere.
std::string find_header(HeaderSearch& search, std::string_view header,
                        const std::string& includer_dir, const std::string& file_dir,
                        std::string& why) {
  const std::string name = as_path(header);
  // No file has a NUL in its name, and a name with control bytes is no
  // header's: neither is looked for.
  if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
      })) {
    return {};
  }
  // A path from the root, or on Windows from a drive ("C:\CLIPPER\INKEY.CH"),
  // is looked for there alone.
  const bool drive = std::string_view(kPathSeparators).find(':') != std::string_view::npos &&
                     name.size() >= 2 && name[1] == ':';
  if (name.front() == '/' || drive) return find_in(search, "", name, why);
  std::string found = find_in(search, includer_dir, name, why);
  if (found.empty() && file_dir != includer_dir) found = find_in(search, file_dir, name, why);
  for (std::size_t i = 0; found.empty() && i < search.dirs.size(); ++i) {
    found = find_in(search, search.dirs[i], name, why);
  }
  if (!found.empty()) why.clear();
  return found;
}

void add_missing(HeaderNames& into, const std::string& header, const std::string& why = {}) {
  if (into.missing_set.insert(header).second) into.steps.push_back({false, {}, header, why});
}

// Opens the header found at `path`, with its identity in `key`: headers are
// told apart by the file, so no spelling of a name reads one twice.
FileHandle open_header(const std::string& path, HeaderKey& key) {
  const FileHandle file = open_regular_for_reading(path);
  FileStatus status;
  if (file != kNoFile && !file_status(file, status)) {
    close_file(file);
    return kNoFile;
  }
  key = {status.device, status.inode};
  return file;
}

// A header found but not read yet.
struct Pending {
  HeaderKey key;
  std::string path;
};

// Reading one header, with the search's lock held.
struct HeaderScan {
  HeaderSearch* search;
  std::string dir;       // the header's own directory
  std::string file_dir;  // the tidied file's
  HeaderNames* into;
  std::vector<Pending>* pending;
};

// A header's #include: noted, and the header it names read later, never
// inside this one, so headers nest to any depth and in loops, and each is
// read once whatever the ways it is reached.
bool include_in_header(void* context, std::string_view header, DefineNames&) {
  auto& h = *static_cast<HeaderScan*>(context);
  std::string why;
  const std::string path = find_header(*h.search, header, h.dir, h.file_dir, why);
  HeaderKey key;
  const FileHandle file = path.empty() ? kNoFile : open_header(path, key);
  if (file == kNoFile) {
    add_missing(*h.into, std::string(header), why);
    return false;
  }
  close_file(file);
  if (!h.into->included.insert(key).second) return true;
  h.into->steps.push_back({true, key, {}, {}});
  if (h.search->read.count(key) == 0) h.pending->push_back({key, path});
  return true;
}

// Reads one header for its own names and what it includes.
void read_one(HeaderSearch& search, const Pending& header, HeaderNames& result,
              const std::string& file_dir, std::vector<Pending>& pending) {
  HeaderKey key;
  const FileHandle file = open_header(header.path, key);
  if (file == kNoFile || key != header.key) {
    // Gone or replaced since it was found.
    if (file != kNoFile) close_file(file);
    add_missing(result, header.path);
    return;
  }
  HeaderScan scan{&search, dir_of(header.path), file_dir, &result, &pending};
  DefineNames names;
  // The header goes through the same reading as a program, its text
  // thrown away: only the names it defines are wanted.
  unsigned char out_buffer[4096];
  ByteSink output{out_buffer, 0, sizeof out_buffer, flush_nowhere, nullptr};
  RewriteSetup setup;
  setup.output = &output;
  SafeOptions options;
  options.include = include_in_header;
  options.include_context = &scan;
  std::vector<unsigned char> buffer(kBlockSize);
  FileHandle read_context = file;
  RunCounters counts;
  if (safe_rewrite_stream(setup, options, names, read_file_block, &read_context, buffer.data(),
                          buffer.size(), counts) == ScanResult::read_failed) {
    add_missing(result, header.path);
  }
  close_file(file);
  if (names.keep_all || search.bytes + names.bytes > kMaxHeaderNameBytes) {
    result.keep_all = true;
  } else {
    search.bytes += names.bytes;
    result.names.assign(names.names.begin(), names.names.end());
  }
}

// Reads `first` and every header it reaches that the run has not read.
void read_headers(HeaderSearch& search, const Pending& first, const std::string& file_dir) {
  std::vector<Pending> pending{first};
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const auto [at, fresh] = search.read.try_emplace(next.key);
    if (fresh) read_one(search, next, at->second, file_dir, pending);
  }
}

void report_missing(FileHeaders& f, std::string_view header, const std::string& why) {
  if (f.errors == nullptr || !f.reported.emplace(header).second) return;
  say_failure(*f.errors, f.file,
              why.empty() ? header_missing_text(header) : header_unreadable_text(header, why));
}

}  // namespace

bool include_for_file(void* context, std::string_view header, DefineNames& names) {
  auto& f = *static_cast<FileHeaders*>(context);
  const std::lock_guard<std::mutex> held(f.search->lock);
  const std::string file_dir = dir_of(f.file);
  std::string why;
  const std::string path = find_header(*f.search, header, file_dir, file_dir, why);
  HeaderKey key;
  const FileHandle file = path.empty() ? kNoFile : open_header(path, key);
  if (file == kNoFile) {
    report_missing(f, header, why);
    return false;
  }
  close_file(file);
  read_headers(*f.search, {key, path}, file_dir);
  // The names of every header it reaches, each header once a file (those
  // this file took in already are in `names`), and the headers not found
  // named in the order the includes come in.
  bool complete = true;
  struct Frame {
    const HeaderNames* header;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const auto enter = [&](const HeaderKey& k) {
    if (!f.merged.insert(k).second) return;
    const auto it = f.search->read.find(k);
    if (it == f.search->read.end()) return;
    for (const std::string& n : it->second.names) add_define_name(names, n);
    if (it->second.keep_all) names.keep_all = true;
    stack.push_back({&it->second, 0});
  };
  enter(key);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.header->steps.size()) {
      stack.pop_back();
      continue;
    }
    const IncludeStep& step = top.header->steps[top.next++];
    if (step.found) {
      enter(step.key);
    } else {
      report_missing(f, step.missing, step.why);
      complete = false;
    }
  }
  return complete;
}

}  // namespace voke

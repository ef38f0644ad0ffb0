#include "front/reading.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "front/block_io.h"
#include "front/platform.h"
#include "front/safe_parallel_run.h"
#include "front/unified_diff.h"
#include "rewrite/kept_text_probe.h"
#include "rewrite/safe_scanner.h"

namespace voke {
namespace {

// Blocks handed on to the scan after the probe has looked at them.
struct ProbedBlocks {
  BlockFn next;
  void* context;
  PieceProbe probe;
};

RawBlock next_probed(void* context) {
  auto& p = *static_cast<ProbedBlocks*>(context);
  RawBlock b = p.next(p.context);
  if (b.size > 0 && !p.probe.probe.found) {
    const auto n = b.ctrl_z != nullptr ? static_cast<std::size_t>(b.ctrl_z - b.data)
                                       : static_cast<std::size_t>(b.size);
    probe_piece(p.probe, b.data, n);
  }
  return b;
}

struct ProbedRead {
  ReadFn read;
  void* context;
  PieceProbe probe;
  bool ended = false;
};

long read_probed(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& p = *static_cast<ProbedRead*>(context);
  const long got = p.read(p.context, buffer, capacity);
  if (got > 0 && !p.probe.probe.found && !p.ended) {
    std::size_t n = static_cast<std::size_t>(got);
    if (const void* z = std::memchr(buffer, 0x1A, n)) {
      n = static_cast<std::size_t>(static_cast<const unsigned char*>(z) - buffer);
      p.ended = true;
    }
    probe_piece(p.probe, buffer, n);
  }
  return got;
}

void count_kept(const ReadingChoice& choice, bool found) {
  if (found && choice.kept_text_files != nullptr) ++*choice.kept_text_files;
}

void count_kept(const ReadingChoice& choice, PieceProbe& probe) {
  probe_pieces_end(probe);
  count_kept(choice, probe.probe.found);
}

// A file's safe reading, on one thread or on those of `layout` (when not
// null); either way the same bytes, counts and messages.
ScanResult safe_scan(const RewriteSetup& setup, const ReadingChoice& choice,
                     const std::string& file, ByteSink* errors, BlockFn next, ReadFn read,
                     void* context, unsigned char* buffer, std::size_t capacity,
                     const ParallelLayout* layout, RunCounters& counters) {
  FileHeaders headers{choice.headers, file, errors, {}, {}};
  SafeOptions options;
  options.only_case = choice.only_case;
  if (choice.headers != nullptr) {
    options.include = include_for_file;
    options.include_context = &headers;
  }
  DefineNames names;
  if (next != nullptr) return safe_rewrite_blocks(setup, options, names, next, context, counters);
  if (layout != nullptr) {
    return safe_rewrite_parallel(setup, options, names, read, context, *layout, counters);
  }
  return safe_rewrite_stream(setup, options, names, read, context, buffer, capacity, counters);
}

}  // namespace

ScanResult read_file_blocks(const RewriteSetup& setup, const ReadingChoice& choice,
                            const std::string& file, ByteSink* errors, BlockFn next,
                            void* context, RunCounters& counters) {
  if (choice.reading == Reading::safe) {
    return safe_scan(setup, choice, file, errors, next, nullptr, context, nullptr, 0, nullptr,
                     counters);
  }
  if (choice.kept_text_files == nullptr) return rewrite_blocks(setup, next, context, counters);
  ProbedBlocks probed{next, context, {}};
  const ScanResult result = rewrite_blocks(setup, next_probed, &probed, counters);
  count_kept(choice, probed.probe);
  return result;
}

ScanResult read_file_source(const RewriteSetup& setup, const ReadingChoice& choice,
                            const std::string& file, ByteSink* errors, ReadFn read,
                            void* context, unsigned char* buffer, std::size_t capacity,
                            RunCounters& counters) {
  if (choice.reading == Reading::safe) {
    return safe_scan(setup, choice, file, errors, nullptr, read, context, buffer, capacity,
                     nullptr, counters);
  }
  if (choice.kept_text_files == nullptr) {
    return rewrite_stream(setup, read, context, buffer, capacity, counters);
  }
  ProbedRead probed{read, context, {}};
  const ScanResult result = rewrite_stream(setup, read_probed, &probed, buffer, capacity, counters);
  count_kept(choice, probed.probe);
  return result;
}

ScanResult read_file_parallel(const RewriteSetup& setup, const ReadingChoice& choice,
                              const std::string& file, ByteSink* errors, ReadFn read,
                              void* context, const ParallelLayout& layout,
                              RunCounters& counters) {
  if (choice.reading == Reading::safe) {
    return safe_scan(setup, choice, file, errors, nullptr, read, context, nullptr, 0, &layout,
                     counters);
  }
  if (choice.kept_text_files == nullptr) {
    return rewrite_parallel(setup, read, context, layout, counters);
  }
  // Each chunk is probed on the worker that scans it.
  ChunkTasks tasks;
  tasks.probe = true;
  const ScanResult result = rewrite_parallel(setup, read, context, layout, counters, &tasks);
  count_kept(choice, tasks.kept_text);
  return result;
}

DiffEnd diff_file_parallel(const RunSettings& settings, const ReadingChoice& choice,
                           FileHandle fd, std::string_view name, ByteSink& out,
                           std::string& why) {
  struct Reader {
    FileHandle fd;
    std::uint64_t offset = 0;
    SystemError error = 0;
  } reader{fd};
  const ReadFn read = [](void* context, unsigned char* buffer, std::size_t capacity) -> long {
    auto& r = *static_cast<Reader*>(context);
    const long got = read_at(r.fd, buffer, capacity, r.offset);
    if (got < 0) {
      r.error = last_error();
      return -1;
    }
    r.offset += static_cast<std::uint64_t>(got);
    return got;
  };
  RewriteSetup setup;
  setup.settings = settings;
  // A word longer than memory should hold waits in a file of its own.
  FileSpill spill;
  start_file_spill(spill);
  setup.spill = &spill.spill;
  DiffJoin join(out, name);
  ChunkTasks tasks;
  tasks.probe = choice.kept_text_files != nullptr;
  tasks.diff = &join;
  // The diff costs more than the scan itself and has no writing to wait on,
  // so more workers pay than for a rewrite; and one even on one processor:
  // the diff made a chunk at a time holds only the hunk being made, not
  // both texts whole.
  constexpr unsigned kMostDiffWorkers = 12;
  ParallelLayout layout;
  layout.workers = std::clamp(available_processors(), 1u, kMostDiffWorkers);
  RunCounters counters;
  const ScanResult result = rewrite_parallel(setup, read, &reader, layout, counters, &tasks);
  if (result == ScanResult::read_failed) {
    why = "read error: " + describe(reader.error);
    return DiffEnd::failed;
  }
  if (spill.failed) {
    why = spill.why;
    return DiffEnd::failed;
  }
  if (result == ScanResult::write_failed) return DiffEnd::stopped;
  // The stored bytes from the first Ctrl-Z on, which the rewrite drops.
  std::string old_rest = std::move(tasks.old_rest);
  unsigned char buffer[65536];
  for (std::uint64_t at = tasks.text_size;;) {
    const long got = read_at(fd, buffer, sizeof buffer, at);
    if (got == 0) break;
    if (got < 0) {
      why = "read error: " + describe(last_error());
      return DiffEnd::failed;
    }
    old_rest.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  join.add_tail(old_rest, tasks.new_rest);
  const bool changes = join.finish();
  count_kept(choice, tasks.kept_text);
  if (join.failed()) return DiffEnd::stopped;
  return changes ? DiffEnd::differ : DiffEnd::same;
}

std::string kept_text_notice(unsigned long files) {
  if (files == 0) return {};
  std::string line = "voke: " + std::to_string(files);
  line += files == 1 ? " file holds" : " files hold";
  line += " text that --safe keeps as written (TEXT blocks, preprocessor lines, tabs in strings)\n";
  return line;
}

}  // namespace voke

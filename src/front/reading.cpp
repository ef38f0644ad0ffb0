#include "front/reading.h"

#include <cstring>
#include <string>

#include "front/safe_parallel_run.h"
#include "rewrite/kept_text_probe.h"
#include "rewrite/safe_scanner.h"

namespace voke {
namespace {

// Blocks handed on to the scan after the probe has looked at them.
struct ProbedBlocks {
  BlockFn next;
  void* context;
  KeptTextProbe probe;
};

RawBlock next_probed(void* context) {
  auto& p = *static_cast<ProbedBlocks*>(context);
  RawBlock b = p.next(p.context);
  if (b.size > 0 && !p.probe.found) {
    const auto n = b.ctrl_z != nullptr ? static_cast<std::size_t>(b.ctrl_z - b.data)
                                       : static_cast<std::size_t>(b.size);
    probe_kept_text(p.probe, b.data, n);
  }
  return b;
}

struct ProbedRead {
  ReadFn read;
  void* context;
  KeptTextProbe probe;
  bool ended = false;
};

long read_probed(void* context, unsigned char* buffer, std::size_t capacity) {
  auto& p = *static_cast<ProbedRead*>(context);
  const long got = p.read(p.context, buffer, capacity);
  if (got > 0 && !p.probe.found && !p.ended) {
    std::size_t n = static_cast<std::size_t>(got);
    if (const void* z = std::memchr(buffer, 0x1A, n)) {
      n = static_cast<std::size_t>(static_cast<const unsigned char*>(z) - buffer);
      p.ended = true;
    }
    probe_kept_text(p.probe, buffer, n);
  }
  return got;
}

void count_kept(const ReadingChoice& choice, bool found) {
  if (found && choice.kept_text_files != nullptr) ++*choice.kept_text_files;
}

// A file's safe reading, on one thread or on those of `layout` (when not
// null); either way the same bytes, counts and messages.
ScanResult safe_scan(const RewriteSetup& setup, const ReadingChoice& choice,
                     const std::string& file, ByteSink* errors, BlockFn next, ReadFn read,
                     void* context, unsigned char* buffer, std::size_t capacity,
                     const ParallelLayout* layout, RunCounters& counters) {
  FileHeaders headers{choice.headers, file, errors, {}};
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
  count_kept(choice, probed.probe.found);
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
  count_kept(choice, probed.probe.found);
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
  // The reads come in order on the calling thread, so the probe sees the
  // text as on one thread.
  ProbedRead probed{read, context, {}};
  const ScanResult result = rewrite_parallel(setup, read_probed, &probed, layout, counters);
  count_kept(choice, probed.probe.found);
  return result;
}

std::string kept_text_notice(unsigned long files) {
  if (files == 0) return {};
  std::string line = "voke: " + std::to_string(files);
  line += files == 1 ? " file holds" : " files hold";
  line += " text that --safe keeps as written (TEXT blocks, preprocessor lines, tabs in strings)\n";
  return line;
}

}  // namespace voke

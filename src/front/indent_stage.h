// Re-indentation as a stage of the scan on several threads: each chunk's
// lines are marked on its worker beside the scan, only the levels, which
// depend on every line before, are followed in order, and then its worker
// lays out its text while the chunks before it are written.
#pragma once

#include <mutex>
#include <vector>

#include "front/parallel_run.h"
#include "rewrite/indent.h"

namespace voke {

struct IndentStage {
  IndentedSink* sink = nullptr;
  IndentStyle style;
  std::vector<IndentedChunk> chunks;
  /// The buffers chunks are laid out into ahead of their writing: fewer
  /// than the chunks in flight, so the memory stays bounded; a chunk that
  /// finds none free is laid out as it is written.
  std::vector<LaidOutText> texts;
  std::vector<LaidOutText*> free_texts;
  std::size_t text_capacity = 0;
  /// The chunks whose levels have been found.
  std::uint64_t ordered = 0;
  std::mutex texts_lock;
  ChunkStage stage;
};

/// Gets `s` ready to re-indent the chunks of a scan into `sink`, which is
/// shown no stored text of its own (the stage shows it what it needs): the
/// scan on several threads takes `s.stage`.
void indent_stage_begin(IndentStage& s, IndentedSink& sink, IndentStyle style);

/// After the scan: a run that stopped early leaves the re-indentation as
/// the last chunk written left it.
void indent_stage_end(IndentStage& s);

}  // namespace voke

// Re-indentation as a stage of the scan on several threads: each chunk's
// lines are laid out on its worker beside the scan, and only the levels,
// which depend on every line before, are followed in order as it is
// written.
#pragma once

#include <vector>

#include "front/parallel_run.h"
#include "rewrite/indent.h"

namespace voke {

struct IndentStage {
  IndentedSink* sink = nullptr;
  IndentStyle style;
  std::vector<IndentedChunk> chunks;
  ChunkStage stage;
};

/// Gets `s` ready to re-indent the chunks of a scan into `sink`, which is
/// shown no stored text of its own (the stage shows it what it needs): the
/// scan on several threads takes `s.stage`.
void indent_stage_begin(IndentStage& s, IndentedSink& sink, IndentStyle style);

}  // namespace voke

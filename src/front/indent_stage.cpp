#include "front/indent_stage.h"

namespace voke {
namespace {

void begin_chunks(void* context, unsigned slots) {
  static_cast<IndentStage*>(context)->chunks.resize(slots);
}

void prepare_chunk(void* context, const ChunkView& v) {
  auto& s = *static_cast<IndentStage*>(context);
  IndentedChunk& c = s.chunks[v.slot];
  if (v.spill_size != 0) {
    c.ready = false;  // more text than the chunk's buffer: re-indented as it is written
    return;
  }
  // The scan's modes at a line start, plain and the two quotes, are the
  // indenter's 0, 2 and 3.
  indent_chunk_prepare(c, s.style, v.start_mode == 0 ? 0 : static_cast<int>(v.start_mode) + 1,
                       v.raw, v.raw_size, v.out, v.out_size, v.facts);
}

void write_chunk(void* context, const ChunkView& v) {
  auto& s = *static_cast<IndentStage*>(context);
  indent_chunk_write(*s.sink, s.chunks[v.slot], v.raw, v.raw_size, v.spill, v.spill_size, v.out,
                     v.out_size);
}

void show_stored(void* context, const unsigned char* raw, std::size_t size) {
  indent_stored(static_cast<IndentStage*>(context)->sink->indenter, raw, size);
}

}  // namespace

void indent_stage_begin(IndentStage& s, IndentedSink& sink, IndentStyle style) {
  s.sink = &sink;
  s.style = style;
  s.chunks.clear();
  s.stage = ChunkStage{&s, begin_chunks, prepare_chunk, write_chunk, show_stored,
                       indent_reads_facts()};
}

}  // namespace voke

#include "front/indent_stage.h"

namespace voke {
namespace {

// Enough laid-out chunks to keep the writing busy while the workers lay
// out the next ones.
constexpr unsigned kTexts = 8;

void begin_chunks(void* context, unsigned slots, std::size_t chunk_size) {
  auto& s = *static_cast<IndentStage*>(context);
  s.chunks.resize(slots);
  s.texts.resize(kTexts);
  s.free_texts.clear();
  // Room for a chunk of code indented a few levels deep, made once here:
  // a chunk that might take more is laid out as it is written.
  s.text_capacity = chunk_size + chunk_size / 2 + 4096;
  for (LaidOutText& t : s.texts) {
    if (t.capacity != s.text_capacity) {
      t.capacity = s.text_capacity;
      t.data = std::make_unique_for_overwrite<unsigned char[]>(t.capacity);
    }
    s.free_texts.push_back(&t);
  }
}

void prepare_chunk(void* context, const ChunkView& v) {
  auto& s = *static_cast<IndentStage*>(context);
  IndentedChunk& c = s.chunks[v.slot];
  if (v.spill_size != 0) {
    c.ready = false;  // more text than the chunk's buffer: re-indented as it is written
    c.levelled = false;
    return;
  }
  // The scan's modes at a line start, plain and the two quotes, are the
  // indenter's 0, 2 and 3.
  indent_chunk_prepare(c, s.style, v.start_mode == 0 ? 0 : static_cast<int>(v.start_mode) + 1,
                       v.raw, v.raw_size, v.out, v.out_size, v.facts);
}

bool order_chunk(void* context, const ChunkView& v) {
  auto& s = *static_cast<IndentStage*>(context);
  s.chunks[v.slot].ordinal = s.ordered++;
  return indent_chunk_levels(*s.sink, s.chunks[v.slot], v.spill_size, v.out_size);
}

void lay_out_chunk(void* context, const ChunkView& v) {
  auto& s = *static_cast<IndentStage*>(context);
  IndentedChunk& c = s.chunks[v.slot];
  if (!c.levelled || c.most_size > s.text_capacity) return;  // laid out as it is written
  {
    const std::lock_guard<std::mutex> held(s.texts_lock);
    if (s.free_texts.empty()) return;
    c.text = s.free_texts.back();
    s.free_texts.pop_back();
  }
  indent_chunk_lay_out(c, s.style, v.raw, v.raw_size, v.out, v.out_size);
}

void write_chunk(void* context, const ChunkView& v) {
  auto& s = *static_cast<IndentStage*>(context);
  IndentedChunk& c = s.chunks[v.slot];
  indent_chunk_write(*s.sink, c, v.raw, v.raw_size, v.spill, v.spill_size, v.out, v.out_size);
  if (c.text != nullptr) {
    const std::lock_guard<std::mutex> held(s.texts_lock);
    s.free_texts.push_back(c.text);
    c.text = nullptr;
  }
}

void show_stored(void* context, const unsigned char* raw, std::size_t size) {
  indent_stored(static_cast<IndentStage*>(context)->sink->indenter, raw, size);
}

}  // namespace

void indent_stage_begin(IndentStage& s, IndentedSink& sink, IndentStyle style) {
  s.sink = &sink;
  s.style = style;
  s.chunks.clear();
  s.ordered = 0;
  s.stage = ChunkStage{&s,          begin_chunks, prepare_chunk,        write_chunk,
                       show_stored, order_chunk,  lay_out_chunk, indent_reads_facts()};
}

void indent_stage_end(IndentStage& s) {
  // A run that stopped early (the output failed) leaves the chunks after
  // the last one written with their levels found but not written: the
  // re-indentation goes back to where the first of them began.
  const IndentedChunk* first = nullptr;
  for (const IndentedChunk& c : s.chunks) {
    if (c.levelled && (first == nullptr || c.ordinal < first->ordinal)) first = &c;
  }
  if (first != nullptr && s.sink != nullptr) s.sink->indenter = first->before;
  for (IndentedChunk& c : s.chunks) c.levelled = false;
}

}  // namespace voke

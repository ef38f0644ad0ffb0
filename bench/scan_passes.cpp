// scan_passes KIND PASSES [VERSION]: rewrites 4 MiB of generated text of
// one kind (program, comments, long-words, soup) PASSES times in memory with
// one version of the fast scanner (the best, or one named as in core_bench:
// avx2, avx2-no-pext, sse2, neon, portable). Made for instruction counts
// that the machine's load cannot move: run under
//   valgrind --tool=cachegrind --cache-sim=no
// with 1 and 2 passes, and divide the difference by the 4 MiB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "program_text.h"
#include "rewrite/fast_scanner.h"
#include "rewrite/rewrite.h"
#include "rewrite/scan_common.h"

int main(int argc, char** argv) {
  using namespace voke;
  if (argc < 3) {
    std::fprintf(stderr, "usage: scan_passes program|comments|long-words|soup PASSES [VERSION]\n");
    return 2;
  }
  const std::string_view kinds[] = {"program", "comments", "long-words", "soup"};
  int kind = -1;
  for (int k = 0; k < 4; ++k) {
    if (argv[1] == kinds[k]) kind = k;
  }
  const ScanImplementation* scanner = &best_scan_implementation();
  if (argc > 3) {
    scanner = nullptr;
    for (const ScanImplementation* s : scan_implementations()) {
      if (std::strcmp(s->name, argv[3]) == 0) scanner = s;
    }
  }
  if (kind < 0 || scanner == nullptr) {
    std::fprintf(stderr, "scan_passes: unknown text kind or version\n");
    return 2;
  }
  const int passes = std::atoi(argv[2]);
  const std::string raw = bench::generate_text(static_cast<bench::TextKind>(kind), 1, 4u << 20);
  std::vector<unsigned char> out(64 << 10);
  std::vector<unsigned char> con(64 << 10);
  std::vector<unsigned char> block(65536);
  ByteSink output{out.data(), 0, out.size(), flush_nowhere, nullptr};
  ByteSink console{con.data(), 0, con.size(), flush_nowhere, nullptr};
  std::uint64_t lines = 0;
  for (int p = 0; p < passes; ++p) {
    LineCounter counter(console);
    Rewrite rw;
    rw.output = &output;
    rw.counter = &counter;
    rw.scanner = scanner;
    MemoryInput in{raw, block.size()};
    scan_source(rw, read_memory, &in, block.data(), block.size());
    sink_drain(output);
    sink_drain(console);
    lines += rw.counters.lines;
  }
  std::printf("%s, %s: %llu lines\n", argv[1], scanner->name,
              static_cast<unsigned long long>(lines));
  return 0;
}

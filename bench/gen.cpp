// Writes a file of generated text, for the end-to-end comparison:
//   gen [--kind program|comments|long-words|soup|blocks] [--seed N] SIZE FILE
// SIZE is a byte count with an optional K, M or G (powers of 1024).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "program_text.h"

namespace {

int usage() {
  std::fputs("usage: gen [--kind program|comments|long-words|soup|blocks] [--seed N] SIZE FILE\n", stderr);
  return 2;
}

bool parse_size(std::string_view text, std::size_t& size) {
  if (text.empty()) return false;
  std::size_t unit = 1;
  switch (text.back()) {
    case 'K':
      unit = std::size_t{1} << 10;
      break;
    case 'M':
      unit = std::size_t{1} << 20;
      break;
    case 'G':
      unit = std::size_t{1} << 30;
      break;
    default:
      break;
  }
  if (unit != 1) text.remove_suffix(1);
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  size = n * unit;
  return !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voke::bench;
  TextKind kind = TextKind::program;
  std::uint64_t seed = 1;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--kind") {
      if (!parse_text_kind(argv[i + 1], kind)) return usage();
    } else if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      return usage();
    }
  }
  std::size_t size = 0;
  if (argc - i != 2 || !parse_size(argv[i], size)) return usage();
  std::FILE* file = std::fopen(argv[i + 1], "wb");
  if (file == nullptr) {
    std::perror(argv[i + 1]);
    return 1;
  }
  // Line by line into a buffer of about a mebibyte, cut to exactly SIZE.
  TextGenerator gen = make_generator(kind, seed);
  std::string chunk;
  std::size_t left = size;
  while (left != 0) {
    chunk.clear();
    while (chunk.size() < (std::size_t{1} << 20)) append_line(gen, chunk);
    const std::size_t n = chunk.size() < left ? chunk.size() : left;
    if (std::fwrite(chunk.data(), 1, n, file) != n) {
      std::perror(argv[i + 1]);
      return 1;
    }
    left -= n;
  }
  if (std::fclose(file) != 0) {
    std::perror(argv[i + 1]);
    return 1;
  }
  return 0;
}

// Writes a code base of generated programs, for bench/tree.sh:
//   gen_tree [--seed N] [--files N] DIR
// Nested directories (up to three deep, a few to a few dozen files each),
// files of 1 to 60 KB of program text: about two thirds untidy, as typed by
// hand; a sixth tidy already (the bytes a run stores); a sixth with LF line
// ends and no Ctrl-Z, as git keeps them on Linux. Names in mixed case. The
// same seed always gives the same tree.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "program_text.h"
#include "voke/rewrite.h"

namespace {

int usage() {
  std::fputs("usage: gen_tree [--seed N] [--files N] DIR\n", stderr);
  return 2;
}

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voke::bench;
  std::uint64_t seed = 1;
  std::size_t files = 2000;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--files") {
      files = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (argc - i != 1) return usage();
  const std::filesystem::path root = argv[i];
  std::mt19937_64 rng(seed);
  constexpr std::string_view kDirs[] = {"ledger", "Reports", "MENUS", "lib", "Import", "old",
                                        "tools",  "Forms",   "batch", "util"};
  constexpr std::string_view kStems[] = {"post", "Menu", "PRINT", "acct", "Close", "month",
                                         "Edit", "INDEX", "load", "Check"};
  std::filesystem::path dir = root;
  std::size_t left_in_dir = 0;
  for (std::size_t n = 0; n < files; ++n) {
    if (left_in_dir == 0) {
      // A new directory: one to three levels below the root.
      dir = root;
      const std::size_t depth = 1 + rng() % 3;
      for (std::size_t d = 0; d < depth; ++d) {
        dir /= std::string(kDirs[rng() % std::size(kDirs)]) + std::to_string(rng() % 4);
      }
      std::filesystem::create_directories(dir);
      left_in_dir = 3 + rng() % 40;
    }
    --left_in_dir;
    const std::size_t size = 1024 + rng() % (59 * 1024);
    std::string text = generate_text(TextKind::program, rng(), size);
    const unsigned kind = static_cast<unsigned>(rng() % 6);
    if (kind == 4) {
      text = voke::rewrite_bytes(text, voke::RunSettings{}).output;  // tidy already
    } else if (kind == 5) {
      std::string lf;
      lf.reserve(text.size());
      for (char c : text) {
        if (c != '\r') lf += c;
      }
      text = std::move(lf);
    }
    const std::string name = std::string(kStems[rng() % std::size(kStems)]) + std::to_string(n) +
                             (rng() % 3 == 0 ? ".PRG" : ".prg");
    if (!write(dir / name, text)) {
      std::perror((dir / name).c_str());
      return 1;
    }
  }
  return 0;
}

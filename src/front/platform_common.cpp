#include "front/platform_common.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace voke {

bool name_is(const Directory& dir, const std::string& name, const FileStatus& want) {
  FileStatus st;
  return status_at(dir, name, st, false) && same_file(st, want);
}

TempNames::TempNames(std::uint64_t process)
    : state_(static_cast<std::uint64_t>(
                 std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (process << 32) ^
             (static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))
              << 1) ^
             reinterpret_cast<std::uintptr_t>(this)) {}

std::string TempNames::next(const std::string& stem) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  std::uint64_t bits = z ^ (z >> 31);
  std::string name = stem + ".voke-";
  for (int i = 0; i < 6; ++i, bits /= sizeof kLetters - 1) {
    name += kLetters[bits % (sizeof kLetters - 1)];
  }
  return name;
}

const char* temp_refusal(const FileStatus& held, bool owned, const FileStatus& input) {
  if (held.link) return "a symbolic link has that name";
  if (!held.regular) return "something other than a regular file has that name";
  if (held.links > 1) return "a file with other names (hard links) has that name";
  if (!owned) return "a file of another user has that name";
  if (same_file(held, input)) return "it is the input itself";
  return nullptr;
}

}  // namespace voke

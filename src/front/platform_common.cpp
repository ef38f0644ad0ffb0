#include "front/platform_common.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "rewrite/ascii.h"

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

bool names_windows_device(std::string_view path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  while (!path.empty()) {
    std::size_t end = 0;
    while (end < path.size() && !separator(path[end])) ++end;
    std::string_view part = path.substr(0, end);
    path.remove_prefix(end < path.size() ? end + 1 : end);
    if (part.ends_with(':')) part.remove_suffix(1);  // "COM1:"
    if (const std::size_t colon = part.rfind(':'); colon != std::string_view::npos) {
      part.remove_prefix(colon + 1);  // a drive ("C:CON")
    }
    // The device's name is the part before its first dot, less the blanks
    // Windows drops ("NUL .txt").
    part = part.substr(0, part.find('.'));
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    std::string upper(part);
    for (char& c : upper) c = static_cast<char>(kToUpper[static_cast<unsigned char>(c)]);
    for (const std::string_view device : kDevices) {
      if (upper == device) return true;
    }
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
        upper[3] >= '0' && upper[3] <= '9') {
      return true;
    }
  }
  return false;
}

}  // namespace voke

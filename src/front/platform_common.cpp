#include "front/platform_common.h"

namespace voke {

bool name_is(const Directory& dir, const std::string& name, const FileStatus& want) {
  FileStatus st;
  return status_at(dir, name, st, false) && same_file(st, want);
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

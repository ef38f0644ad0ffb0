// What the POSIX and Windows halves of the platform layer share: the parts
// of their calls that are the same on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "front/platform.h"

namespace voke {

/// The registration with the interrupts of a temporary file that
/// create_locked_temp made: `key` is -1 until there is one, and again once
/// the file is given up.
class TempRegistration {
 public:
  TempRegistration(Interrupts* interrupts, int& key) : interrupts_(interrupts), key_(key) {
    key_ = -1;
  }
  /// Registers the file just made, by a caller that holds the interrupts'
  /// lock.
  void add_held(const Directory& dir, const std::string& name, const FileStatus& file) {
    if (interrupts_ != nullptr) key_ = interrupts_->add_held(dir, name, file);
  }
  /// The file is given up: no longer to be removed at an interrupt.
  void forget() {
    if (key_ >= 0) interrupts_->forget(key_);
    key_ = -1;
  }

 private:
  Interrupts* interrupts_;
  int& key_;
};

/// The names of a thread's new temporary files: `stem` + ".voke-" + six
/// letters and digits, another at each call. They need only differ between
/// runs and threads, not be secret: the exclusive create is what makes a
/// name the run's own. The clock, the process (`process`), the thread and
/// the object's address, mixed (splitmix64), are enough and far cheaper
/// than a random device for each file.
class TempNames {
 public:
  explicit TempNames(std::uint64_t process);
  std::string next(const std::string& stem);

 private:
  std::uint64_t state_;
};

/// Why the file `held` found at a temporary file's name must never be
/// emptied, or null when it may be: a link, anything but a regular file, a
/// second name of another file (a hard link to the input, say), a file of
/// another user's (`owned` false: the new text would be theirs), or the
/// input itself.
const char* temp_refusal(const FileStatus& held, bool owned, const FileStatus& input);

/// True when Windows would open `path` as something other than a file on a
/// local disk: a name beginning with two slashes of either kind (a network
/// share, whose server would be sent the user's credentials, a pipe or a
/// device), or with a part that names a device whatever its extension and
/// folder (`CON`, `nul.ch`, `COM1.CH `, `LPT9`, `CONIN$`).
bool names_windows_device(std::string_view path);

}  // namespace voke

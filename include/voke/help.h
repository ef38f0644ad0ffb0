// The help screen.
#pragma once

#include <string>

namespace voke {

/// The help screen's bytes, line breaks as CR LF. The box-drawing characters
/// are code page 437 bytes, or their UTF-8 forms when `utf8` is set.
std::string help_screen(bool utf8);

}  // namespace voke

// A unified diff of a file's stored bytes and the bytes a rewrite would store.
#pragma once

#include <string>
#include <string_view>

#include "voke/sink.h"

namespace voke {

/// The name of a diff header, `prefix` and `name`, in double quotes with C
/// escapes when it holds a blank, a quote, a backslash or a control byte.
std::string diff_label(std::string_view prefix, std::string_view name);

/// Writes the unified diff (headers a/NAME and b/NAME, 3 lines of context)
/// of `old_text` and `new_text` to `out`, lines split after each LF and
/// paired by position; writes nothing and gives false when they are equal.
bool write_unified_diff(ByteSink& out, std::string_view name, std::string_view old_text,
                        std::string_view new_text);

}  // namespace voke

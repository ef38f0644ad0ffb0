// How a command-line argument becomes the names of the input and its backup.
#pragma once

#include <string>
#include <string_view>

namespace voke {

/// The name of the temporary file, always in the current directory.
inline constexpr char kTempName[] = "ZZZZZZZZ.ZZZ";

/// Upper-cases each of the first four characters of `arg` that is a-z.
std::string upcase_first_four(std::string_view arg);

/// Gives `name` the extension `ext`: when the last path component holds a dot
/// that is not its first character, what follows the last dot is replaced;
/// otherwise a dot and `ext` are appended.
std::string normalise_extension(std::string_view name, std::string_view ext);

/// The backup name for an input found on disk as `found`: its extension
/// replaced by "BAK", or by "bak" when the found extension is all lower case.
std::string backup_name_for(std::string_view found);

/// True when `a` and `b` are equal with A-Z and a-z read as one.
bool equal_ignoring_case(std::string_view a, std::string_view b);

/// The two names an argument names the input by.
struct InputNames {
  std::string built;  ///< first four characters upper-cased, extension PRG: used in messages
  std::string typed;  ///< the argument with only the extension rule applied, or as
                      ///< typed when its extension is PRG in any case
};

/// `arg` without the dots a DOS user may end a name with ("main.prg."),
/// or empty when it ends in none (or is nothing but dots).
std::string trailing_dots_trimmed(std::string_view arg);

/// `name` with every a-z upper-cased.
std::string upcase_all(std::string_view name);

/// Builds both names of the input from a command-line argument.
InputNames input_names(std::string_view arg);

/// `text` as a terminal may be shown it: each byte that would move its
/// cursor or begin a control sequence there (C0 controls, DEL, C1 controls
/// raw or in UTF-8) as a C escape (`\033`, `\r`), every other byte as it is,
/// a line end kept when `keep_line_ends`. So a hostile file name can't
/// retitle, clear or rewrite the user's screen.
std::string terminal_safe(std::string_view text, bool keep_line_ends = false);

/// Splits `path` into its directory part (with the trailing separator, or
/// empty) and its last component; the separators are the platform's.
std::pair<std::string_view, std::string_view> split_path(std::string_view path);

}  // namespace voke

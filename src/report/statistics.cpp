#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "voke/report.h"

namespace voke {
namespace {

// A double has at most 767 significant decimal digits, so this many digits
// after the first one make the scientific form exact.
constexpr int kExactPrecision = 766;
constexpr int kSignificant = 16;

// Adds one unit in the last place of the decimal digits in `digits`; true
// when the carry ran out of the front (all nines became zeros).
bool increment_digits(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return false;
    }
    digits[i] = '0';
  }
  return true;
}

void append_count(std::string& text, std::uint64_t count) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
  text.append(digits, end);
}

}  // namespace

std::string format_fixed(double value, int decimals) {
  if (value == 0) return decimals > 0 ? "0." + std::string(decimals, '0') : "0";

  // The exact value as d.ddd...e±x; to_chars never looks at the locale.
  char buf[kExactPrecision + 16];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, kExactPrecision);
  const std::string_view exact(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = exact.find('e');
  int exponent = 0;
  std::from_chars(exact.data() + e_pos + (exact[e_pos + 1] == '+' ? 2 : 1), exact.end(), exponent);

  // Step one: 16 significant digits, half up. The digits after them are
  // exact, so the 17th alone tells whether the rest is half a unit or more.
  std::string digits;
  digits += exact[0];
  digits.append(exact.substr(2, kSignificant - 1));
  if (exact[2 + kSignificant - 1] >= '5' && increment_digits(digits)) {
    digits.insert(digits.begin(), '1');
    digits.pop_back();
    ++exponent;
  }

  // Step two: the digit at each power of ten down to the one just below the
  // last kept decimal, then half up on that first cut-off digit.
  const auto digit_at = [&](int power) {
    const int index = exponent - power;
    return index >= 0 && index < kSignificant ? digits[static_cast<std::size_t>(index)] : '0';
  };
  const int top = exponent > 0 ? exponent : 0;
  std::string kept;
  for (int power = top; power >= -decimals; --power) kept += digit_at(power);
  if (digit_at(-decimals - 1) >= '5' && increment_digits(kept)) kept.insert(kept.begin(), '1');

  if (decimals > 0) kept.insert(kept.end() - decimals, '.');
  return kept;
}

void print_statistics(ByteSink& console, const RunCounters& counters, const RunSettings& settings) {
  std::string text = "\r\n\r\nStats:";
  text += "\r\nLines of code checked..........: ";
  append_count(text, counters.lines);
  text += "\r\nLines of comments..............: ";
  append_count(text, counters.comment_lines);
  // Without comment lines there is nothing to divide by; the line count
  // itself stands in the "0 to" form.
  const auto lines = static_cast<double>(counters.lines);
  if (counters.comment_lines == 0) {
    text += "\r\nComments to source code ratio..: 0 to ";
    text += format_fixed(lines, 1);
  } else {
    text += "\r\nComments to source code ratio..: 1 to ";
    text += format_fixed(lines / static_cast<double>(counters.comment_lines), 1);
  }
  text += "\r\nWords analyzed.................: ";
  append_count(text, counters.words_analysed);
  text += "\r\ndBASE commands converted.......: ";
  append_count(text, counters.commands_converted);
  text += "\r\nCommands  were converted to....: ";
  text += settings.commands_case == CaseChoice::lower ? "lower case" : "UPPER CASE";
  text += "\r\nFunctions were converted to....: ";
  text += settings.functions_case == CaseChoice::lower ? "lower case\r\n" : "UPPER CASE\r\n";
  sink_write(console, text.data(), text.size());
}

}  // namespace voke

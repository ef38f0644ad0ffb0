#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "voke/report.h"

namespace {

using voke::CaseChoice;
using voke::format_fixed;
using voke::RunCounters;
using voke::RunSettings;

// The report as the console receives it. A small buffer makes the report
// cross several drains.
std::string report(const RunCounters& counters, const RunSettings& settings = {}) {
  std::string text;
  unsigned char buffer[7];
  voke::ByteSink sink{buffer, 0, sizeof buffer, voke::flush_to_string, &text};
  voke::print_statistics(sink, counters, settings);
  voke::sink_drain(sink);
  return text;
}

// --- An exact decimal expansion, independent of the library's conversions.

// Decimal digits of a big number kept in base-1e9 limbs, least significant first.
using Limbs = std::vector<std::uint64_t>;
constexpr std::uint64_t kLimbBase = 1'000'000'000;

void multiply(Limbs& n, std::uint64_t factor) {
  std::uint64_t carry = 0;
  for (std::uint64_t& limb : n) {
    const std::uint64_t product = limb * factor + carry;
    limb = product % kLimbBase;
    carry = product / kLimbBase;
  }
  while (carry != 0) {
    n.push_back(carry % kLimbBase);
    carry /= kLimbBase;
  }
}

std::string limbs_to_string(const Limbs& n) {
  std::string s = std::to_string(n.back());
  for (std::size_t i = n.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(n[i]);
    s += std::string(9 - part.size(), '0') + part;
  }
  return s;
}

// The exact value of a finite non-negative double as integer digits and
// fraction digits, from its bits: mantissa times a power of two.
struct Exact {
  std::string integer;
  std::string fraction;
};

Exact exact_decimal(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  Limbs n{mantissa % kLimbBase, mantissa / kLimbBase};
  if (n.back() == 0) n.pop_back();
  if (n.empty()) n.push_back(0);
  if (exponent >= 0) {
    for (int left = exponent; left > 0; left -= 20)
      multiply(n, std::uint64_t{1} << std::min(left, 20));
    return {limbs_to_string(n), ""};
  }
  // m / 2^k = m * 5^k / 10^k.
  const int k = -exponent;
  for (int left = k; left > 0; left -= 8) {
    std::uint64_t power = 1;
    for (int i = 0; i < std::min(left, 8); ++i) power *= 5;
    multiply(n, power);
  }
  std::string digits = limbs_to_string(n);
  if (digits.size() < static_cast<std::size_t>(k) + 1) {
    digits.insert(0, static_cast<std::size_t>(k) + 1 - digits.size(), '0');
  }
  const std::size_t point = digits.size() - static_cast<std::size_t>(k);
  return {digits.substr(0, point), digits.substr(point)};
}

// Adds one at `pos` of a positional digit string; returns the new position
// of the decimal point, which moves when the carry adds a leading digit.
std::size_t add_unit_at(std::string& digits, std::size_t pos, std::size_t point) {
  for (std::size_t i = pos + 1; i-- > 0;) {
    if (digits[i] < '9') {
      ++digits[i];
      return point;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
  return point + 1;
}

// The two-step rule worked out on the exact digits, position by position.
std::string reference_fixed(const Exact& exact, int decimals) {
  std::string digits = exact.integer + exact.fraction;
  std::size_t point = exact.integer.size();
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    return decimals == 0 ? "0" : "0." + std::string(static_cast<std::size_t>(decimals), '0');
  }
  const std::size_t last_kept = first + 15;
  const std::size_t wanted = std::max(last_kept, point + static_cast<std::size_t>(decimals)) + 2;
  if (digits.size() < wanted) digits.append(wanted - digits.size(), '0');
  const bool up = digits[last_kept + 1] >= '5';
  for (std::size_t i = last_kept + 1; i < digits.size(); ++i) digits[i] = '0';
  if (up) {
    const std::size_t moved = add_unit_at(digits, last_kept, point);
    digits.push_back('0');
    point = moved;
  }
  const std::size_t cut = point + static_cast<std::size_t>(decimals);
  const bool up2 = digits[cut] >= '5';
  digits.resize(cut);
  if (up2) point = add_unit_at(digits, cut - 1, point);
  std::string integer = digits.substr(0, point);
  const std::size_t lead = integer.find_first_not_of('0');
  integer = lead == std::string::npos ? "0" : integer.substr(lead);
  if (decimals == 0) return integer;
  return integer + "." + digits.substr(point);
}

std::string reference_fixed(double value, int decimals) {
  return reference_fixed(exact_decimal(value), decimals);
}

void expect_matches_reference(double value) {
  const Exact exact = exact_decimal(value);
  for (int decimals : {0, 1}) {
    ASSERT_EQ(format_fixed(value, decimals), reference_fixed(exact, decimals))
        << std::hexfloat << value << " with " << decimals << " decimals";
  }
}

// --- The report.

TEST(Statistics, WholeDefaultReport) {
  EXPECT_EQ(
      report({.lines = 120, .comment_lines = 30, .words_analysed = 400, .commands_converted = 150}),
      "\r\n\r\nStats:"
      "\r\nLines of code checked..........: 120"
      "\r\nLines of comments..............: 30"
      "\r\nComments to source code ratio..: 1 to 4.0"
      "\r\nWords analyzed.................: 400"
      "\r\ndBASE commands converted.......: 150"
      "\r\nCommands  were converted to....: lower case"
      "\r\nFunctions were converted to....: UPPER CASE\r\n");
}

TEST(Statistics, RatioLine) {
  struct Case {
    std::uint64_t lines, comments;
    std::string_view want;
  };
  const Case cases[] = {
      {9, 4, "1 to 2.3"},
      {7, 3, "1 to 2.3"},
      {23, 20, "1 to 1.2"},
      {199, 20, "1 to 9.9"},
      {249, 25, "1 to 10.0"},
      {17, 8, "1 to 2.1"},
      {120, 30, "1 to 4.0"},
      {30, 30, "1 to 1.0"},
      {0, 0, "0 to 0.0"},
      {25, 0, "0 to 25.0"},
      {1, 0, "0 to 1.0"},
      {3, 1, "1 to 3.0"},
      // Past the range where single precision counts exactly.
      {16'777'217, 0, "0 to 16777217.0"},
      {16'777'217, 16'777'216, "1 to 1.0"},
      // A count past 2^53 is rounded when widened, then the 16-digit form
      // decides.
      {std::numeric_limits<std::uint64_t>::max(), 0, "0 to 18446744073709550000.0"},
      {std::numeric_limits<std::uint64_t>::max(), 3, "1 to 6148914691236517000.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " / " + std::to_string(c.comments));
    const std::string text = report({.lines = c.lines, .comment_lines = c.comments});
    const std::string line = "\r\nComments to source code ratio..: " + std::string(c.want) + "\r\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

TEST(Statistics, CountsArePlainDecimals) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const std::string text = report({.lines = big,
                                   .comment_lines = 16'777'217,
                                   .words_analysed = 32'768,
                                   .commands_converted = 65'536});
  EXPECT_NE(text.find("\r\nLines of code checked..........: 18446744073709551615\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\nLines of comments..............: 16777217\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nWords analyzed.................: 32768\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\ndBASE commands converted.......: 65536\r\n"), std::string::npos);
}

TEST(Statistics, CaseLines) {
  struct Case {
    CaseChoice commands, functions;
    std::string_view tail;
  };
  const Case cases[] = {
      {CaseChoice::lower, CaseChoice::upper,
       "\r\nCommands  were converted to....: lower case"
       "\r\nFunctions were converted to....: UPPER CASE\r\n"},
      {CaseChoice::upper, CaseChoice::lower,
       "\r\nCommands  were converted to....: UPPER CASE"
       "\r\nFunctions were converted to....: lower case\r\n"},
      {CaseChoice::upper, CaseChoice::upper,
       "\r\nCommands  were converted to....: UPPER CASE"
       "\r\nFunctions were converted to....: UPPER CASE\r\n"},
      {CaseChoice::lower, CaseChoice::lower,
       "\r\nCommands  were converted to....: lower case"
       "\r\nFunctions were converted to....: lower case\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.commands)) + static_cast<char>(c.functions));
    const std::string text = report({.lines = 1, .words_analysed = 4},
                                    {.commands_case = c.commands, .functions_case = c.functions});
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
  }
}

TEST(Statistics, ValuesStartInColumn34) {
  const std::string text = report({.lines = 5, .comment_lines = 2});
  std::size_t start = text.find("Stats:\r\n") + 8;
  int labels = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    const std::string_view line(text.data() + start, end - start);
    EXPECT_EQ(line.substr(31, 2), ": ") << line;
    EXPECT_NE(line[33], ' ') << line;
    ++labels;
    start = end + 2;
  }
  EXPECT_EQ(labels, 7);
}

// --- The number rule.

TEST(FormatFixed, HardValues) {
  struct Case {
    double value;
    int decimals;
    std::string want;
  };
  const double below_half = std::nextafter(0.5, 0.0);
  const double below_2_5 = std::nextafter(2.5, 0.0);
  const Case cases[] = {
      {0.0, 0, "0"},
      {0.0, 1, "0.0"},
      {2.25, 1, "2.3"},
      {2.25, 0, "2"},
      {0.25, 1, "0.3"},
      // 0.15 is 0.14999999999999999444..., whose 16-digit form is 0.15.
      {0.15, 1, "0.2"},
      {0.05, 1, "0.1"},
      {0.05, 0, "0"},
      {std::nextafter(0.05, 0.0), 1, "0.1"},  // 0.0499999999999999958...
      {0.04999999999999999, 1, "0.0"},        // 0.0499999999999999888...
      {0.45, 1, "0.5"},
      {0.95, 1, "1.0"},  // 0.94999999999999995559...
      {9.95, 1, "9.9"},  // 9.94999999999999928945...
      {99.95, 1, "100.0"},
      {99.95, 0, "100"},
      {999.95, 1, "1000.0"},
      {0.5, 0, "1"},
      {9.5, 0, "10"},
      {below_half, 0, "0"},
      // Just below 2.5 the 16-digit form is 2.5, so 0 decimals round up.
      {below_2_5, 0, "3"},
      {below_2_5, 1, "2.5"},
      {std::nextafter(below_2_5, 0.0), 0, "2"},
      {std::nextafter(0.25, 0.0), 1, "0.3"},
      {std::nextafter(std::nextafter(0.25, 0.0), 0.0), 1, "0.2"},
      // Sixteen nines round up to a power of ten.
      {std::nextafter(1.0, 0.0), 0, "1"},
      {std::nextafter(1.0, 0.0), 1, "1.0"},
      {0.0999999999999999, 1, "0.1"},
      {1e-5, 1, "0.0"},
      // Where 16 digits reach into the integer part.
      {1e15 + 0.25, 1, "1000000000000000.0"},
      {1e15 + 0.375, 1, "1000000000000000.0"},
      {1e15 + 0.5, 1, "1000000000000001.0"},
      {999999999999999.875, 1, "999999999999999.9"},
      {999999999999999.875, 0, "1000000000000000"},
      {99999999999999.953125, 1, "100000000000000.0"},
      {9999999999999998.0, 1, "9999999999999998.0"},
      {1e16, 1, "10000000000000000.0"},
      {1e16 + 2, 1, "10000000000000000.0"},
      {1e16 + 6, 1, "10000000000000010.0"},
      {12345678901234568.0, 1, "12345678901234570.0"},
      {1e17, 1, "100000000000000000.0"},
      {1e22, 1, "10000000000000000000000.0"},
      {1e300, 1, "1" + std::string(300, '0') + ".0"},
      {std::numeric_limits<double>::max(), 0, "1797693134862316" + std::string(293, '0')},
      {std::numeric_limits<double>::denorm_min(), 1, "0.0"},
      {std::numeric_limits<double>::denorm_min(), 0, "0"},
      {std::numeric_limits<double>::min(), 1, "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.value << " with " << c.decimals);
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.want);
    EXPECT_EQ(reference_fixed(c.value, c.decimals), c.want);
  }
}

TEST(FormatFixed, QuotientsOfCounts) {
  for (std::uint64_t lines = 0; lines <= 400; ++lines) {
    for (std::uint64_t comments = 1; comments <= lines; ++comments) {
      expect_matches_reference(static_cast<double>(lines) / static_cast<double>(comments));
    }
  }
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t lines = random() >> (random() % 64);
    const std::uint64_t comments = (lines >> (random() % 64)) | 1;
    expect_matches_reference(static_cast<double>(lines) / static_cast<double>(comments));
  }
}

TEST(FormatFixed, NearRoundingBoundaries) {
  // Every multiple of 0.05 below 200, and some above powers of ten up to
  // 1e15, each with a few units in the last place on either side.
  std::vector<double> centres;
  for (int k = 0; k <= 4000; ++k) centres.push_back(k / 20.0);
  for (double power = 1e3; power <= 1e15; power *= 10) {
    for (int k = 0; k <= 200; ++k) centres.push_back(power + k / 20.0);
  }
  for (const double centre : centres) {
    double below = centre, above = centre;
    expect_matches_reference(centre);
    for (int step = 0; step < 4; ++step) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1e9);
      expect_matches_reference(below);
      expect_matches_reference(above);
    }
  }
}

TEST(FormatFixed, AnyDouble) {
  std::mt19937_64 random(7);
  const std::uint64_t largest = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::max());
  for (int i = 0; i < 20000; ++i) {
    expect_matches_reference(std::bit_cast<double>(random() % (largest + 1)));
  }
  // Values with 15 to 20 integer digits, where the cut falls in the integer part.
  for (int i = 0; i < 20000; ++i) {
    const int shift = 50 + static_cast<int>(random() % 17);
    expect_matches_reference(std::ldexp(static_cast<double>(random() >> 11), shift - 53));
  }
}

}  // namespace

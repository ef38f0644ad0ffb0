#include <cstddef>
#include <cstring>

#include "rewrite/ascii.h"
#include "rewrite/keyword_table.h"
#include "rewrite/rewrite.h"

namespace voke {
namespace {

const ByteTable& case_table(CaseChoice choice) {
  return choice == CaseChoice::upper ? kToUpper : kToLower;
}

// Converts the letters of word[start, end) to the functions case, in place.
void convert_range(unsigned char* word, std::size_t start, std::size_t end,
                   const RunSettings& settings) {
  const ByteTable& table = case_table(settings.functions_case);
  for (std::size_t i = start; i < end; ++i) word[i] = table[word[i]];
}

// Converts every function name (the text in front of an open parenthesis
// that is not the word's first character) to the functions case. Returns 1
// when the word holds such a parenthesis.
int mark_function_names(unsigned char* word, std::size_t size, const RunSettings& settings) {
  int flag = 0;
  std::size_t start = 0;
  // A '(' at position 0 opens no name: the search starts past it.
  for (std::size_t i = 1; i < size; ++i) {
    if (word[i] != '(') continue;
    convert_range(word, start, i, settings);
    flag = 1;
    start = i + 1;
  }
  return flag;
}

void write_word(Rewrite& rw, const unsigned char* word, std::size_t size) {
  // A word holds no LF, so it needs no line-end translation.
  sink_write(*rw.output, word, size);
}

void convert_command_word(unsigned char* word, std::size_t size, const RunSettings& settings) {
  if (mark_function_names(word, size, settings) == 0) {
    const ByteTable& table = case_table(settings.commands_case);
    for (std::size_t i = 0; i < size; ++i) word[i] = table[word[i]];
  }
}

void convert_plain_word(unsigned char* word, std::size_t size, const RunSettings& settings) {
  mark_function_names(word, size, settings);
}

}  // namespace

void convert_word_as(unsigned char* word, std::size_t size, const RunSettings& settings,
                     bool command) {
  if (command) {
    convert_command_word(word, size, settings);
  } else {
    convert_plain_word(word, size, settings);
  }
}

bool convert_word(unsigned char* word, std::size_t size, const RunSettings& settings) {
  const bool command = keyword_match(word, size);
  convert_word_as(word, size, settings, command);
  return command;
}

bool keyword_match(const unsigned char* word, std::size_t size) {
  if (size == 0) return false;
  const char c = static_cast<char>(kToUpper[word[0]]);
  std::size_t entry = 0;
  while (entry < kKeywordCount && kKeywordTable[entry][0] != c) ++entry;
  const std::size_t n = size < 4 ? size : 4;
  for (; entry < kKeywordCount && kKeywordTable[entry][0] == c; ++entry) {
    const KeywordKey& key = kKeywordTable[entry];
    std::size_t k = 1;
    // A key's NUL padding never equals a word character, not even a NUL.
    // cppcheck-suppress knownConditionTrueFalse ; n is 1 to 4 here, as size is not 0
    while (k < n && key[k] != 0 && static_cast<char>(kToUpper[word[k]]) == key[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

void classify_word(Rewrite& rw, int ending) {
  auto word = reinterpret_cast<unsigned char*>(rw.word.text.data());
  const std::size_t size = rw.word.text.size();
  if (convert_word(word, size, rw.settings)) ++rw.counters.commands_converted;
  ++rw.counters.words_analysed;
  write_word(rw, word, size);
  put_output(rw, ending);
  rw.word.text.clear();
  rw.state.word_pending = 0;
}

}  // namespace voke

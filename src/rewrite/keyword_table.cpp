#include "rewrite/keyword_table.h"

#include <string_view>

namespace voke {
namespace {

constexpr KeywordKey K(std::string_view key) {
  KeywordKey slot{};
  for (std::size_t i = 0; i < key.size(); ++i) slot[i] = key[i];
  return slot;
}

}  // namespace

constexpr std::array<KeywordKey, kKeywordCount> kTable = {{
    // (
    K("(.NO"), K("(.T."),
    // .
    K(".NOT"), K(".OR."), K(".AND"), K(".T."),
    // A
    K("ACCE"), K("ADDI"), K("ALIA"), K("ALL"), K("ALTE"), K("APPE"), K("ASSI"), K("AVER"),
    // B
    K("BELL"), K("BLAN"), K("BOTT"), K("BROW"),
    // C
    K("CANC"), K("CALL"), K("CARR"), K("CASE"), K("CATA"), K("CHAN"), K("CLEA"), K("CLOS"),
    K("COLO"), K("COMM"), K("CONF"), K("CONS"), K("CONT"), K("COPY"), K("COUN"), K("CREA"),
    // D
    K("DATA"), K("DATE"), K("DEBU"), K("DECI"), K("DEFA"), K("DELE"), K("DELI"), K("DEVI"),
    K("DFOR"), K("DIR"), K("DISP"), K("DO"),
    // E
    K("ECHO"), K("EDIT"), K("EJEC"), K("ELSE"), K("ENDC"), K("ENDI"), K("ENDD"), K("ENDT"),
    K("ERAS"), K("ESCA"), K("EXAC"), K("EXIT"), K("EXCE"), K("EXTE"),
    // F
    K("FILE"), K("FIEL"), K("FILT"), K("FIND"), K("FIXE"), K("FOR"), K("FORM"), K("FREE"),
    K("FROM"), K("FUNC"),
    // G
    K("GET"), K("GETS"), K("GO"), K("GOTO"),
    // H
    K("HEAD"), K("HELP"), K("HIST"),
    // I
    K("IF"), K("INDE"), K("INPU"), K("INSE"), K("INTE"), K("INTO"),
    // J
    K("JOIN"),
    // L
    K("LABE"), K("LIKE"), K("LIST"), K("LOCA"), K("LOCK"), K("LOOP"),
    // M
    K("MARG"), K("MAST"), K("MEMO"), K("MENU"), K("MODI"),
    // N
    K("NEXT"), K("NAPP"), K("NOEJ"), K("NOFO"), K("NOME"),
    // O
    K("OTHE"),
    // P
    K("PACK"), K("PARA"), K("PATH"), K("PICT"), K("PLAI"), K("PRIV"), K("PRIN"), K("PROC"),
    K("PUBL"),
    // Q
    K("QUER"), K("QUIT"),
    // R
    K("RANG"), K("READ"), K("RECA"), K("RECO"), K("REIN"), K("RELA"), K("RELE"), K("RENA"),
    K("REPL"), K("REPO"), K("REST"), K("RETU"), K("RUN"),
    // S
    K("SAFE"), K("SAVE"), K("SAY"), K("SCOR"), K("SCRE"), K("SDF"), K("SED"), K("SEEK"),
    K("SELE"), K("SET"), K("SKIP"), K("SORT"), K("STAT"), K("STEP"), K("STOR"), K("STRU"),
    K("SUM"),
    // T
    K("TALK"), K("TEXT"), K("TO"), K("TOP"), K("TOTA"), K("TYPE"),
    // U
    K("UNIQ"), K("UPDA"), K("USE"),
    // V
    K("VIEW"),
    // W
    K("WAIT"), K("WHIL"), K("WIDT"), K("WITH"),
    // Z
    K("ZAP"),
}};

namespace {

constexpr std::size_t key_length(const KeywordKey& key) {
  std::size_t n = 0;
  while (n < 5 && key[n] != 0) ++n;
  return n;
}

constexpr bool keys_well_formed() {
  for (const KeywordKey& key : kTable) {
    std::size_t n = key_length(key);
    if (n < 2 || n > 4) return false;
    for (std::size_t i = 0; i < n; ++i) {
      char c = key[i];
      if (!((c >= 'A' && c <= 'Z') || c == '(' || c == '.')) return false;
    }
  }
  return true;
}

// The lookup walks one group and stops where it ends, so a key outside its
// group could never be found.
constexpr bool groups_contiguous_and_ascending() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i][0] < kTable[i - 1][0]) return false;
  }
  return true;
}

constexpr std::size_t count_of_length(std::size_t n) {
  std::size_t count = 0;
  for (const KeywordKey& key : kTable) count += key_length(key) == n;
  return count;
}

static_assert(keys_well_formed());
static_assert(groups_contiguous_and_ascending());
static_assert(count_of_length(4) == 139 && count_of_length(3) == 14 && count_of_length(2) == 4);

}  // namespace

const std::array<KeywordKey, kKeywordCount> kKeywordTable = kTable;

}  // namespace voke

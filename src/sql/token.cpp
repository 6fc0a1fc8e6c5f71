// Keyword tables and the debug texts of tokens, texts and doubles. The
// debug texts are part of the user's error messages, so their forms are
// fixed: see token.h for each.
#include "sql/token.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.h"

namespace quendal::sql {

namespace {

// `word` is what lookup_keyword compares against, so it must stay in upper case. `debug_name` goes
// into token_debug_text and so into error messages, and `text` is handed out by keyword_text.
struct KeywordInfo {
  const char* word;
  const char* debug_name;
  const char* text;
};

// In id order; the three texts of each keyword.
constexpr KeywordInfo kKeywords[kKeywordCount] = {
    {"SELECT", "Select", "select"},
    {"FROM", "From", "from"},
    {"WHERE", "Where", "where"},
    {"AND", "And", "and"},
    {"ORDER", "Order", "order"},
    {"BY", "By", "by"},
    {"ASC", "Asc", "asc"},
    {"DESC", "Desc", "desc"},
    {"LIMIT", "Limit", "limit"},
    {"OFFSET", "Offset", "offset"},
    {"ALL", "All", "all"},
    {"BETWEEN", "Between", "between"},
    {"IN", "In", "in"},
    {"LIKE", "Like", "like"},
    {"ILIKE", "ILike", "ilike"},
    {"NULL", "Null", "null"},
    {"TRUE", "True", "true"},
    {"FALSE", "False", "false"},
    {"INSERT", "Insert", "insert"},
    {"INTO", "Into", "into"},
    {"VALUES", "Values", "values"},
    {"DELETE", "Delete", "delete"},
    {"UPDATE", "Update", "update"},
    {"SET", "Set", "set"},
    {"MATCH", "Match", "match"},
    {"RETURN", "Return", "return"},
    {"UNION", "Union", "union"},
    {"CREATE", "Create", "create"},
    {"TABLE", "Table", "table"},
    {"INDEX", "Index", "index"},
    {"ON", "On", "on"},
    {"USING", "Using", "using"},
    {"PRIMARY", "Primary", "primary"},
    {"KEY", "Key", "key"},
    {"WITH", "With", "with"},
    {"VECTOR_NEAR", "VectorNear", "vector_near"},
    {"NOT", "Not", "not"},
    {"OR", "Or", "or"},
    {"IS", "Is", "is"},
    {"AS", "As", "as"},
    {"COUNT", "Count", "count"},
    {"SUM", "Sum", "sum"},
    {"AVG", "Avg", "avg"},
    {"MIN", "Min", "min"},
    {"MAX", "Max", "max"},
    {"DISTINCT", "Distinct", "distinct"},
    {"GROUP", "Group", "group"},
    {"HAVING", "Having", "having"},
    {"SHOW", "Show", "show"},
    {"DROP", "Drop", "drop"},
    {"IF", "If", "if"},
    {"EXISTS", "Exists", "exists"},
    {"ALTER", "Alter", "alter"},
    {"COLUMN", "Column", "column"},
    {"RENAME", "Rename", "rename"},
    {"TO", "To", "to"},
    {"ADD", "Add", "add"},
    {"DEFAULT", "Default", "default"},
    {"REINDEX", "Reindex", "reindex"},
    {"CASE", "Case", "case"},
    {"WHEN", "When", "when"},
    {"THEN", "Then", "then"},
    {"ELSE", "Else", "else"},
    {"END", "End", "end"},
    {"EXPLAIN", "Explain", "explain"},
    {"ANALYZE", "Analyze", "analyze"},
    {"ANY", "Any", "any"},
    {"NONE", "None_", "none"},
    {"SINGLE", "Single", "single"},
    {"BEGIN", "Begin", "begin"},
    {"COMMIT", "Commit", "commit"},
    {"ROLLBACK", "Rollback", "rollback"},
    {"COMPACT", "Compact", "compact"},
};

// Indexed by the numeric value of TokenKind, so the names must stand in the enum's order. A new
// kind needs its name at the same position here.
constexpr const char* kKindNames[] = {
    "Kw",        "Ident",     "Str",         "Num",     "Star",     "Comma",    "Eq",
    "Neq",       "Gt",        "Lt",          "Gte",     "Lte",      "LParen",   "RParen",
    "LBrace",    "RBrace",    "Arrow",       "LongArrow", "BackArrow", "Colon", "LBracket",
    "RBracket",  "Dot",       "DotDot",      "Dash",    "Plus",     "Slash",    "Concat",
    "VecCosineOp", "VecL2Op", "VecDotOp",    "VecL1Op", "ArrayContains", "Param", "Eof",
};
// This checks the number of names, not their order, and the 35 has to move together with the enum
// and the table.
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == 35);

}  // namespace

// After the kinds match, only the member that belongs to the kind decides. Two Commas are equal
// whatever their unused members hold.
bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Kw:
      return a.keyword == b.keyword;
    case TokenKind::Ident:
    case TokenKind::Str:
      return a.text == b.text;
    case TokenKind::Num:
      // Bitwise, so that -0.0 and 0.0 are told apart.
      return std::signbit(a.number) == std::signbit(b.number) && a.number == b.number;
    case TokenKind::Param:
      return a.param == b.param;
    default:
      return true;
  }
}

// This and the three keyword accessors index straight into their tables without a range check, so
// the argument must be a real enumerator. The returned pointers refer to static strings and are
// never freed.
const char* token_kind_name(TokenKind kind) { return kKindNames[static_cast<int>(kind)]; }
const char* keyword_sql_word(Keyword k) { return kKeywords[static_cast<int>(k)].word; }
const char* keyword_debug_name(Keyword k) { return kKeywords[static_cast<int>(k)].debug_name; }
const char* keyword_text(Keyword k) { return kKeywords[static_cast<int>(k)].text; }

namespace {

// The keyword ids by the length of their SQL word, so that a lookup
// compares only words of the identifier's length.
struct KeywordsByLength {
  // ids[n] holds the ids of the words with n letters, and only its first counts[n] entries are
  // set. The first dimension is 12 so that index 11, for VECTOR_NEAR, is valid. A longer keyword
  // needs a larger one.
  uint8_t ids[12][kKeywordCount];
  uint8_t counts[12] = {};

  // Walking the keywords in id order leaves each length's list in id order too. For 5 letters it
  // starts with WHERE (2), ORDER (4), LIMIT (8).
  KeywordsByLength() {
    for (int i = 0; i < kKeywordCount; ++i) {
      size_t n = std::strlen(kKeywords[i].word);
      ids[n][counts[n]++] = static_cast<uint8_t>(i);
    }
  }
};

// Built on the first call and read-only afterwards. C++ makes the initialization of a local static
// thread-safe, so concurrent first lookups need no lock.
const KeywordsByLength& keywords_by_length() {
  static const KeywordsByLength table;
  return table;
}

}  // namespace

bool lookup_keyword(std::string_view upper, Keyword* out) {
  // The SQL words have 2 to 8 letters, VECTOR_NEAR 11; no other length is
  // ever a keyword.
  size_t n = upper.size();
  // This also keeps `n` inside the 12 rows of the table and guarantees that upper[0] exists. A
  // keyword of a new length must be let through here as well.
  if (n < 2 || (n > 8 && n != 11)) return false;
  const KeywordsByLength& table = keywords_by_length();
  for (uint8_t k = 0; k < table.counts[n]; ++k) {
    uint8_t id = table.ids[n][k];
    const char* word = kKeywords[id].word;
    // Both words have n letters, so the comparison needs no terminator from `upper`. The first
    // letter is tested on its own to skip most memcmp calls: for ORDER, WHERE fails at once on W.
    if (word[0] == upper[0] && std::memcmp(word + 1, upper.data() + 1, n - 1) == 0) {
      *out = static_cast<Keyword>(id);
      return true;
    }
  }
  // `*out` is left untouched when nothing matches.
  return false;
}

std::string token_debug_text(const Token& token) {
  std::string out = token_kind_name(token.kind);
  switch (token.kind) {
    case TokenKind::Kw:
      out += '(';
      out += keyword_debug_name(token.keyword);
      out += ')';
      break;
    case TokenKind::Ident:
    case TokenKind::Str:
      out += '(';
      out += text_debug_form(token.text);
      out += ')';
      break;
    case TokenKind::Num:
      out += '(';
      out += double_debug_form(token.number);
      out += ')';
      break;
    case TokenKind::Param:
      out += '(';
      out += std::to_string(token.param);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string double_debug_form(double value) {
  // NaN and the infinities have no digits or exponent to take apart, so they leave before the
  // parsing below. A NaN's sign is dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form: "-d.ddde-XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  // The text is now digits, an 'e' and a signed exponent. For 1500 it is "1.5e+03", which gives
  // digits "15" and exponent 3.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, so without this "+03" would leave the
  // exponent at 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out;
  if (negative) out += '-';
  double magnitude = std::fabs(value);
  // Zero is below 1e-4 but must print as 0.0, hence the extra test. std::to_string writes the
  // exponent without padding or plus sign, so "1e+16" becomes 1e16 and "2.5e-05" becomes 2.5e-5.
  if (magnitude >= 1e16 || (magnitude < 1e-4 && magnitude != 0)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  if (exponent >= 0) {
    // The number of digits before the point. With 1500 it is 4, so "15" is padded with two zeros
    // to 1500.0. With 12.5 it is 2, so "125" is split into 12 and 5.
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    // An exponent of -4 puts three zeros after the point: 0.00025 has digits "25" and comes out as
    // 0. followed by 000 and 25.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string double_plain_form(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in fixed notation; the widest finite double
  // needs a little over 330 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // std::to_chars writes no terminator, so the end of the text comes from res.ptr.
  return std::string(buf, res.ptr);
}

}  // namespace quendal::sql

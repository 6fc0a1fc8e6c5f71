// The lexer works on byte offsets into the UTF-8 text. Every decision but
// the identifier and error cases looks at ASCII characters only, and an
// ASCII character is one byte that never occurs inside a longer sequence,
// so byte lookahead is character lookahead. Non-ASCII characters are
// decoded where they stand (identifiers, strings, comments, errors), so the
// text is read once and malformed UTF-8 is met where it appears.
#include "sql/lexer.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/utf8.h"

namespace quendal::sql {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_unicode_letter(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_unicode_digit(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

const char kReplacementChar[] = "\xEF\xBF\xBD";

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  ParseResult<std::vector<Token>> run();

 private:
  bool at(size_t k, char c) const { return k < text_.size() && text_[k] == c; }

  // The character at byte offset k as UTF-8 text, for error messages; a
  // malformed sequence shows as the replacement character.
  std::string char_text(size_t k) const {
    Utf8Char ch = decode_utf8(text_, k);
    if (!ch.valid) return kReplacementChar;
    return std::string(text_.substr(k, ch.length));
  }
  ParseError invalid_token(size_t k) const { return ExpectedError{"valid SQL token", char_text(k)}; }

  // Checks the UTF-8 of text_[from, to) (string and comment bodies).
  bool valid_utf8(size_t from, size_t to, size_t* bad) const;

  ParseStatus number(size_t start, size_t digits_at);
  ParseStatus identifier(size_t start);
  ParseStatus parameter();
  void push(TokenKind kind, size_t width) {
    tokens_.push_back(Token::of(kind));
    i_ += width;
  }

  std::string_view text_;
  size_t i_ = 0;
  std::vector<Token> tokens_;
};

bool Lexer::valid_utf8(size_t from, size_t to, size_t* bad) const {
  size_t k = from;
  while (k < to) {
    if (static_cast<unsigned char>(text_[k]) < 0x80) {
      ++k;
      continue;
    }
    Utf8Char ch = decode_utf8(text_, k);
    if (!ch.valid || k + ch.length > to) {
      *bad = k;
      return false;
    }
    k += ch.length;
  }
  return true;
}

ParseResult<std::vector<Token>> Lexer::run() {
  const size_t n = text_.size();
  // Typical SQL has a token every four to five bytes.
  tokens_.reserve(n / 3 + 2);
  while (i_ < n) {
    char c = text_[i_];
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case ';':
        ++i_;
        break;
      case '-': {
        if (at(i_ + 1, '-')) {
          if (i_ + 2 >= n) {
            i_ = n;
            break;
          }
          if (text_[i_ + 2] != '>') {
            // A line comment; the line feed stays for the whitespace rule.
            size_t end = text_.find('\n', i_ + 2);
            if (end == std::string_view::npos) end = n;
            size_t bad;
            if (!valid_utf8(i_ + 2, end, &bad)) return invalid_token(bad);
            i_ = end;
            break;
          }
          // "-->": the first dash stands alone and "->" follows.
        }
        if (at(i_ + 1, '>') && at(i_ + 2, '>')) {
          push(TokenKind::LongArrow, 3);
        } else if (at(i_ + 1, '>')) {
          push(TokenKind::Arrow, 2);
        } else if (i_ + 1 < n && is_ascii_digit(text_[i_ + 1])) {
          QD_TRY(number(i_, i_ + 1));
        } else {
          push(TokenKind::Dash, 1);
        }
        break;
      }
      case '/':
        if (at(i_ + 1, '*')) {
          // The closing "*/" must start after the opening star.
          size_t end = text_.find("*/", i_ + 2);
          size_t stop = end == std::string_view::npos ? n : end;
          size_t bad;
          if (!valid_utf8(i_ + 2, stop, &bad)) return invalid_token(bad);
          i_ = end == std::string_view::npos ? n : end + 2;
        } else {
          push(TokenKind::Slash, 1);
        }
        break;
      case '<':
        if (i_ + 2 < n && text_[i_ + 2] == '>' &&
            (text_[i_ + 1] == '=' || text_[i_ + 1] == '-' || text_[i_ + 1] == '#' ||
             text_[i_ + 1] == '+')) {
          switch (text_[i_ + 1]) {
            case '=': push(TokenKind::VecCosineOp, 3); break;
            case '-': push(TokenKind::VecL2Op, 3); break;
            case '#': push(TokenKind::VecDotOp, 3); break;
            default: push(TokenKind::VecL1Op, 3); break;
          }
        } else if (at(i_ + 1, '-')) {
          push(TokenKind::BackArrow, 2);
        } else if (at(i_ + 1, '=')) {
          push(TokenKind::Lte, 2);
        } else if (at(i_ + 1, '>')) {
          push(TokenKind::Neq, 2);
        } else {
          push(TokenKind::Lt, 1);
        }
        break;
      case '>':
        if (at(i_ + 1, '=')) push(TokenKind::Gte, 2);
        else push(TokenKind::Gt, 1);
        break;
      case '!':
        if (at(i_ + 1, '=')) {
          push(TokenKind::Neq, 2);
        } else if (i_ + 1 < n) {
          return ExpectedError{"=", char_text(i_ + 1)};
        } else {
          return ExpectedError{"=", "end"};
        }
        break;
      case '.':
        if (at(i_ + 1, '.')) push(TokenKind::DotDot, 2);
        else push(TokenKind::Dot, 1);
        break;
      case '|':
        if (at(i_ + 1, '|')) push(TokenKind::Concat, 2);
        else return invalid_token(i_);
        break;
      case '*': push(TokenKind::Star, 1); break;
      case ',': push(TokenKind::Comma, 1); break;
      case '=': push(TokenKind::Eq, 1); break;
      case '(': push(TokenKind::LParen, 1); break;
      case ')': push(TokenKind::RParen, 1); break;
      case '{': push(TokenKind::LBrace, 1); break;
      case '}': push(TokenKind::RBrace, 1); break;
      case ':': push(TokenKind::Colon, 1); break;
      case '[': push(TokenKind::LBracket, 1); break;
      case ']': push(TokenKind::RBracket, 1); break;
      case '+': push(TokenKind::Plus, 1); break;
      case '\'':
      case '"': {
        // No escapes: the string ends at the next quote of the same kind,
        // or at the end of the text.
        size_t end = text_.find(c, i_ + 1);
        size_t stop = end == std::string_view::npos ? n : end;
        size_t bad;
        if (!valid_utf8(i_ + 1, stop, &bad)) return invalid_token(bad);
        tokens_.push_back(Token::str(std::string(text_.substr(i_ + 1, stop - i_ - 1))));
        i_ = end == std::string_view::npos ? n : end + 1;
        break;
      }
      case '$':
        QD_TRY(parameter());
        break;
      case '@':
        if (at(i_ + 1, '>')) push(TokenKind::ArrayContains, 2);
        else if (i_ + 1 < n) return ExpectedError{"> after @", char_text(i_ + 1)};
        else return ExpectedError{"> after @", "end"};
        break;
      default:
        if (is_ascii_digit(c)) {
          QD_TRY(number(i_, i_));
        } else if (is_ascii_letter(c) || c == '_') {
          QD_TRY(identifier(i_));
        } else if (static_cast<unsigned char>(c) >= 0x80) {
          Utf8Char ch = decode_utf8(text_, i_);
          if (!ch.valid || !is_unicode_letter(ch.code)) return invalid_token(i_);
          QD_TRY(identifier(i_));
        } else {
          return invalid_token(i_);
        }
    }
  }
  tokens_.push_back(Token::of(TokenKind::Eof));
  return std::move(tokens_);
}

// A number: digits and points from `digits_at` (a point followed by another
// point ends it), read with the dash at `start` when there is one.
ParseStatus Lexer::number(size_t start, size_t digits_at) {
  const size_t n = text_.size();
  size_t k = digits_at;
  while (k < n) {
    char d = text_[k];
    if (is_ascii_digit(d) || (d == '.' && !at(k + 1, '.'))) ++k;
    else break;
  }
  std::string_view scanned = text_.substr(start, k - start);
  double value = 0;
  auto res = std::from_chars(scanned.data(), scanned.data() + scanned.size(), value,
                             std::chars_format::fixed);
  if (res.ptr != scanned.data() + scanned.size() ||
      (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    return InvalidNumberError{std::string(scanned)};
  }
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset: a non-zero integer part means the
    // text is too large (infinity), otherwise too small (zero).
    bool large = false;
    for (char d : scanned) {
      if (d == '.') break;
      if (d >= '1' && d <= '9') large = true;
    }
    bool negative = scanned[0] == '-';
    if (large) value = negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
    else value = negative ? -0.0 : 0.0;
  }
  tokens_.push_back(Token::num(value));
  i_ = k;
  return {};
}

ParseStatus Lexer::identifier(size_t start) {
  const size_t n = text_.size();
  size_t k = start;
  while (k < n) {
    char d = text_[k];
    if (is_ascii_letter(d) || is_ascii_digit(d) || d == '_' || d == '/') {
      ++k;
      continue;
    }
    if (static_cast<unsigned char>(d) < 0x80) break;
    Utf8Char ch = decode_utf8(text_, k);
    if (!ch.valid) return invalid_token(k);
    if (!is_unicode_letter(ch.code) && !is_unicode_digit(ch.code)) break;
    k += ch.length;
  }
  std::string_view word = text_.substr(start, k - start);
  i_ = k;
  // Keyword test on an ASCII upper-cased copy; no SQL word is longer than
  // 11 bytes, so longer identifiers are never copied.
  if (word.size() >= 2 && word.size() <= 11) {
    char upper[11];
    for (size_t j = 0; j < word.size(); ++j) {
      char d = word[j];
      upper[j] = (d >= 'a' && d <= 'z') ? static_cast<char>(d - 'a' + 'A') : d;
    }
    Keyword kw;
    if (lookup_keyword(std::string_view(upper, word.size()), &kw)) {
      tokens_.push_back(Token::kw_as_written(kw, std::string(word)));
      return {};
    }
  }
  tokens_.push_back(Token::ident(std::string(word)));
  return {};
}

ParseStatus Lexer::parameter() {
  const size_t n = text_.size();
  size_t k = i_ + 1;
  if (k >= n || !is_ascii_digit(text_[k])) return ExpectedError{"parameter index after $", "$"};
  while (k < n && is_ascii_digit(text_[k])) ++k;
  std::string_view digits = text_.substr(i_ + 1, k - i_ - 1);
  uint64_t value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec == std::errc::result_out_of_range) return InvalidNumberError{std::string(digits)};
  if (value == 0) return InvalidValueError{"parameter index starts at $1, not $0"};
  tokens_.push_back(Token::param_of(value));
  i_ = k;
  return {};
}

}  // namespace

ParseResult<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace quendal::sql

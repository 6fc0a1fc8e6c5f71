// The quick object scan against the Reader: whatever the scan settles, the
// Reader must accept, with the same top-level members at the same byte
// spans; whatever the Reader refuses, the scan must leave in doubt. A table
// of awkward texts pins both the verdicts and which texts the scan settles
// itself (so its fast path is really taken), and a seeded mutation fuzz of
// valid documents looks for a text the two judge differently.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_quick_scan.h"
#include "common/json_reader.h"

using namespace quendal;

namespace {

// The value's bytes run from begin up to but not including end: in {"a":1} the member a has begin
// 5 and end 6. Equality takes in the name and both offsets, so two walks that find the same value
// but disagree about the white space around it differ.
struct Member {
  std::string name;
  size_t begin;
  size_t end;
  bool operator==(const Member&) const = default;
};

// Members stay in text order with duplicates kept, so {"a":1,"a":"two"} gives two entries. close
// is the offset of the object's closing brace, 1 for {}.
struct Walk {
  std::vector<Member> members;
  size_t close = 0;
};

// The top-level members as the Reader walks them, or its error.
Result<Walk> reader_walk(std::string_view text, int max_depth) {
  json::Reader r(text, max_depth);
  Walk walk;
  // Neither branch here succeeds: a malformed text returns the reader's own error, and a
  // well-formed value that is not an object returns "not an object". A scan that settled [1] would
  // therefore fail the comparison.
  if (r.peek() != '{') {
    QD_TRY(r.skip_value());
    QD_TRY(r.finish());
    return make_error("not an object");
  }
  // Opening the object can itself fail, as it must under a depth bound of 0. The leave() after the
  // loop pairs with this call.
  QD_TRY(r.enter());
  r.bump();
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(std::string name, r.member_name());
    // The result is dropped on purpose: the call moves past white space, so that position() is the
    // first byte of the value and not the blank after the colon.
    r.peek();
    const size_t begin = r.position();
    QD_TRY(r.skip_value());
    walk.members.push_back({name, begin, r.position()});
  }
  // The loop ends with the closing brace already consumed, hence the step back by one. The offset
  // has to be taken before finish(), which goes on into whatever follows the object; in " \t\r\n{
  // \n } \n" it is 8.
  walk.close = r.position() - 1;
  r.leave();
  // Without this, a text such as "{} x" would pass as a complete object.
  QD_TRY(r.finish());
  return walk;
}

// The scan's members, or nullopt on a doubt. Checks that the plain-string
// mark says what the value's bytes say.
std::optional<Walk> quick_walk(std::string_view text, int max_depth) {
  json::QuickObjectScan scan(text, max_depth);
  Walk walk;
  json::QuickMember m;
  // Only End and Doubt leave the loop. A doubt can come after some members were already handed
  // out, as a trailing comma does, and those members are then thrown away with the walk.
  while (true) {
    switch (scan.next(m)) {
      case json::QuickObjectScan::Step::Member: {
        const std::string_view value = text.substr(m.value_begin, m.value_end - m.value_begin);
        // Only the value's own first byte counts, so an array or object holding strings is not
        // plain. "x" is plain, while "\n" written as an escape is not.
        const bool plain = value.front() == '"' && value.find('\\') == std::string_view::npos;
        EXPECT_EQ(m.plain_string, plain) << text;
        // The name is copied into a string of its own because m is filled again by the next step.
        walk.members.push_back({std::string(m.name), m.value_begin, m.value_end});
        break;
      }
      case json::QuickObjectScan::Step::End:
        walk.close = scan.close();
        // Both final answers must hold when asked again: a further call after End gives End, and
        // one after Doubt gives Doubt.
        EXPECT_EQ(scan.next(m), json::QuickObjectScan::Step::End);
        return walk;
      case json::QuickObjectScan::Step::Doubt:
        EXPECT_EQ(scan.next(m), json::QuickObjectScan::Step::Doubt);
        return std::nullopt;
    }
  }
}

// The scan is sound for this text: settled means the Reader agrees member
// for member. Returns whether the scan settled it.
bool expect_sound(std::string_view text, int max_depth = json::kDefaultMaxDepth) {
  std::optional<Walk> quick = quick_walk(text, max_depth);
  // A doubt claims nothing about the text, so it is never a failure here; callers that expect a
  // text to settle check the returned value.
  if (!quick) return false;
  Result<Walk> read = reader_walk(text, max_depth);
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on a successful result.
  EXPECT_TRUE(read.ok()) << "settled, but the reader refuses: " << text << "\n" << read.error().message;
  if (read.ok()) {
    EXPECT_EQ(quick->members, read->members) << text;
    EXPECT_EQ(quick->close, read->close) << text;
  }
  return true;
}

// Settled means the scan decided alone. The other two both mean that the scan doubted, and tell
// apart what a full parse then says.
enum class Verdict { Settled, ReaderAccepts, ReaderRefuses };

// The text is a std::string and not a C string so that it can hold a NUL byte, as NulAfter does
// with its three bytes.
struct Case {
  const char* name;
  std::string text;
  Verdict verdict;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QuickScanAgrees : public ::testing::TestWithParam<Case> {};

TEST_P(QuickScanAgrees, SettlesOnlyWhatTheReaderAccepts) {
  const Case& c = GetParam();
  const bool settled = expect_sound(c.text);
  // This fails in both directions: a Settled row that the scan begins to doubt is an error too,
  // even though the result would still be sound.
  EXPECT_EQ(settled, c.verdict == Verdict::Settled) << c.text;
  if (!settled) {
    // The check uses json::parse and not reader_walk, which returns an error for valid texts that
    // are not objects, such as 7.
    EXPECT_EQ(json::parse(c.text).ok(), c.verdict == Verdict::ReaderAccepts) << c.text;
  }
}

// The depth counts the outer object, so nested(3, "1") is {"a":[[1]]}. It must be at least 1,
// since depth - 1 becomes an unsigned repeat count.
std::string nested(int depth, std::string_view inner) {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(inner) + std::string(depth - 1, ']') + "}";
}

// Several rows sit on either side of a limit. 1e299 settles, 1e308 is left to the Reader, which
// accepts it, and 1e309 is refused; depth 64 settles and 65 does not. Moving one of the scan's own
// limits changes a verdict here without making the scan unsound.
const Case kCases[] = {
    {"Empty", "{}", Verdict::Settled},
    {"SpacedEmpty", " \t\r\n{ \n } \n", Verdict::Settled},
    {"EveryKind", R"({"s":"x","i":-12,"f":1.5e-3,"t":true,"f2":false,"n":null,"a":[1,[],{}],"o":{"k":[]}})",
     Verdict::Settled},
    {"WhiteSpaceEverywhere", "{ \"a\" :\t[ 1 ,\n2 ] ,\r\"b\" : { \"c\" : \"d\" } }", Verdict::Settled},
    {"Duplicates", R"({"a":1,"a":"two","_key":"x","_key":3})", Verdict::Settled},
    {"ValueEscapes", R"({"s":"\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00"})", Verdict::Settled},
    {"NestedNameEscape", R"({"o":{"\u0061":1}})", Verdict::Settled},
    {"Utf8", "{\"caf\xc3\xa9\":\"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"}", Verdict::Settled},
    {"Delete", "{\"a\":\"\x7f\"}", Verdict::Settled},
    {"NumberEdges",
     R"({"a":[0,-0,0.0,-0.5e-999,1E+2,123456789012345678901234567890,18446744073709551616,1e299,9e-400]})",
     Verdict::Settled},
    {"TopLevelNameEscaped", R"({"_\u0069d":1})", Verdict::ReaderAccepts},
    {"TopLevelNameEscapedQuote", R"({"a\"b":1})", Verdict::ReaderAccepts},
    {"ExponentNearOverflow", R"({"a":1e308})", Verdict::ReaderAccepts},
    {"ExponentOverflow", R"({"a":1e309})", Verdict::ReaderRefuses},
    {"ManyDigitsOverflow", "{\"a\":1" + std::string(400, '0') + "}", Verdict::ReaderRefuses},
    {"LongNumber", "{\"a\":0." + std::string(350, '0') + "}", Verdict::ReaderAccepts},
    {"NotAnObject", "[1]", Verdict::ReaderAccepts},
    {"Scalar", "7", Verdict::ReaderAccepts},
    {"Nothing", "   ", Verdict::ReaderRefuses},
    {"Bom", "\xef\xbb\xbf{}", Verdict::ReaderRefuses},
    {"Trailing", "{} x", Verdict::ReaderRefuses},
    {"TwoObjects", "{}{}", Verdict::ReaderRefuses},
    {"Unclosed", R"({"a":1)", Verdict::ReaderRefuses},
    {"UnclosedNested", R"({"a":[1,{"b":2})", Verdict::ReaderRefuses},
    {"TrailingComma", R"({"a":1,})", Verdict::ReaderRefuses},
    {"TrailingCommaArray", R"({"a":[1,]})", Verdict::ReaderRefuses},
    {"TrailingCommaNested", R"({"a":{"b":1,}})", Verdict::ReaderRefuses},
    {"MissingColon", R"({"a" 1})", Verdict::ReaderRefuses},
    {"MissingComma", R"({"a":1 "b":2})", Verdict::ReaderRefuses},
    {"BareName", R"({a:1})", Verdict::ReaderRefuses},
    {"NumberName", R"({"o":{1:2}})", Verdict::ReaderRefuses},
    {"MismatchedClose", R"({"a":[1}})", Verdict::ReaderRefuses},
    {"LeadingZero", R"({"a":01})", Verdict::ReaderRefuses},
    {"NegativeLeadingZero", R"({"a":-01})", Verdict::ReaderRefuses},
    {"PlusSign", R"({"a":+1})", Verdict::ReaderRefuses},
    {"BareMinus", R"({"a":-})", Verdict::ReaderRefuses},
    {"BareDot", R"({"a":1.})", Verdict::ReaderRefuses},
    {"LeadingDot", R"({"a":.5})", Verdict::ReaderRefuses},
    {"BareExponent", R"({"a":1e})", Verdict::ReaderRefuses},
    {"SignedBareExponent", R"({"a":1e+})", Verdict::ReaderRefuses},
    {"DoubleDot", R"({"a":1.2.3})", Verdict::ReaderRefuses},
    {"Hex", R"({"a":0x10})", Verdict::ReaderRefuses},
    {"NaN", R"({"a":NaN})", Verdict::ReaderRefuses},
    {"ShortLiteral", R"({"a":tru})", Verdict::ReaderRefuses},
    {"LongLiteral", R"({"a":nulll})", Verdict::ReaderRefuses},
    {"CapitalLiteral", R"({"a":True})", Verdict::ReaderRefuses},
    {"ControlInString", "{\"a\":\"x\x01y\"}", Verdict::ReaderRefuses},
    {"NewlineInString", "{\"a\":\"x\ny\"}", Verdict::ReaderRefuses},
    {"NulInString", std::string("{\"a\":\"x\0y\"}", 10), Verdict::ReaderRefuses},
    {"NulAfter", std::string("{}\0", 3), Verdict::ReaderRefuses},
    {"ControlInName", "{\"a\tb\":1}", Verdict::ReaderRefuses},
    {"BadEscape", R"({"a":"\q"})", Verdict::ReaderRefuses},
    {"ShortUnicodeEscape", R"({"a":"\u12"})", Verdict::ReaderRefuses},
    {"NonHexEscape", R"({"a":"\u12G4"})", Verdict::ReaderRefuses},
    {"LoneTrailingSurrogate", R"({"a":"\uDC00"})", Verdict::ReaderRefuses},
    {"LoneLeadingSurrogate", R"({"a":"\uD83D"})", Verdict::ReaderRefuses},
    {"LeadingSurrogateThenLetter", R"({"a":"\uD83Dx"})", Verdict::ReaderRefuses},
    {"TwoLeadingSurrogates", R"({"a":"\uD83D\uD83D"})", Verdict::ReaderRefuses},
    {"SurrogateThenPlainEscape", R"({"a":"\uD83D\n"})", Verdict::ReaderRefuses},
    {"EscapeAtEnd", "{\"a\":\"\\", Verdict::ReaderRefuses},
    {"OverlongSlash", "{\"a\":\"\xc0\xaf\"}", Verdict::ReaderRefuses},
    {"OverlongThreeBytes", "{\"a\":\"\xe0\x80\xaf\"}", Verdict::ReaderRefuses},
    {"Utf8Surrogate", "{\"a\":\"\xed\xa0\x80\"}", Verdict::ReaderRefuses},
    {"AboveUnicode", "{\"a\":\"\xf4\x90\x80\x80\"}", Verdict::ReaderRefuses},
    {"LoneContinuation", "{\"a\":\"\x80\"}", Verdict::ReaderRefuses},
    {"TruncatedSequence", "{\"a\":\"\xe2\x82\"}", Verdict::ReaderRefuses},
    {"TruncatedAtEnd", "{\"a\":\"\xe2", Verdict::ReaderRefuses},
    {"BadUtf8InName", "{\"\xff\":1}", Verdict::ReaderRefuses},
    {"OddWhiteSpace", "{\"a\":1,\f\"b\":2}", Verdict::ReaderRefuses},
    {"NonBreakingSpace", "{\xc2\xa0}", Verdict::ReaderRefuses},
    {"DeepAtOwnLimit", nested(64, "1"), Verdict::Settled},
    {"DeeperThanOwnLimit", nested(65, "1"), Verdict::ReaderAccepts},
    {"DeepAtReaderLimit", nested(json::kDefaultMaxDepth, "1"), Verdict::ReaderAccepts},
    {"DeeperThanReaderLimit", nested(json::kDefaultMaxDepth + 1, "1"), Verdict::ReaderRefuses},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Texts, QuickScanAgrees, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a smaller bound the scan stops where the Reader does.
TEST(QuickScan, KeepsTheCallersDepthBound) {
  EXPECT_TRUE(expect_sound(nested(3, "1"), 3));
  EXPECT_FALSE(expect_sound(nested(4, "1"), 3));
  EXPECT_FALSE(reader_walk(nested(4, "1"), 3).ok());
  EXPECT_TRUE(expect_sound("{}", 1));
  // An empty array still takes a level: the object uses the single one allowed, and [] would be
  // the second.
  EXPECT_FALSE(expect_sound("{\"a\":[]}", 1));
  EXPECT_FALSE(expect_sound("{}", 0));
}

// A mutation of a valid document, in one of the ways text goes wrong: a
// byte changed to one of JSON's structural or special bytes or to any
// byte, a byte dropped, a span repeated, or the text cut short.
std::string mutate(std::string text, std::mt19937_64& rng) {
  // The view's length stops at the first NUL in the literal, so a NUL byte cannot simply be added
  // to this list.
  static constexpr std::string_view kSpecial = "{}[]\",:\\ .-+eE0123456789tfnu\x01\x7f\x80\xc3\xed\xf4";
  // Yields 0 to n - 1. An n of zero would divide by zero, so the text passed to mutate must not be
  // empty.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const size_t at = pick(text.size());
  switch (pick(5)) {
    case 0: text[at] = kSpecial[pick(kSpecial.size())]; break;
    case 1: text[at] = static_cast<char>(rng()); break;
    case 2: text.erase(at, 1); break;
    // Copies one to six bytes from anywhere in the text, fewer when the span meets the end. substr
    // makes a separate string first, so inserting into the same text is fine.
    case 3: text.insert(at, text.substr(pick(text.size()), 1 + pick(6))); break;
    // The cut falls before the last byte or earlier, so the text always shrinks and may become
    // empty.
    case 4: text.resize(at); break;
  }
  return text;
}

TEST(QuickScan, MutatedDocumentsNeverSettleWhatTheReaderRefuses) {
  const std::string seeds[] = {
      R"({"_collection":"users","name":"user 17","age":17,"tags":["a","b"],"score":-0.5e-3})",
      R"({"_key":"k\u00e9y","o":{"p":[true,false,null,{"q":"\uD83D\uDE00"}]},"n":1E+2})",
      "{ \"caf\xc3\xa9\" : \"\xe2\x82\xac\\n\" , \"z\" : [ [ [ 0 ] ] ] , \"e\" : { } }",
  };
  // The fixed seed lets a failing text come up again on the next run.
  std::mt19937_64 rng(20261216);
  // A mutated text that the scan doubts but the parser accepts is counted in neither, so the two
  // need not add up to the number of rounds.
  size_t settled = 0, refused = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = seeds[i % std::size(seeds)];
    // Applies one to three mutations on top of each other, stopping early once a cut or a dropped
    // byte has left nothing to mutate.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !text.empty(); --k) text = mutate(std::move(text), rng);
    if (expect_sound(text)) ++settled;
    else if (!json::parse(text).ok()) ++refused;
    // The expectations inside expect_sound do not end the test, so this stops at the first text
    // that breaks one and keeps the report short.
    if (::testing::Test::HasFailure()) break;
  }
  // Both sides of the line were met many times.
  EXPECT_GT(settled, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace

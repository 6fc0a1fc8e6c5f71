// The select-item texts: how each form is written and split, and the
// marking of literal function arguments, which must survive any content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/plan/select_item_text.h"

using namespace quendal;
using namespace quendal::query;

namespace {

// Copies the views into strings, so the result can be compared with string lists and does not
// depend on text staying alive.
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view p : split_pieces(text)) out.emplace_back(p);
  return out;
}

TEST(SelectItemText, SplitsAtEveryDoubleUnderscoreKeepingEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pieces("NOW__"), (V{"NOW", ""}));
  EXPECT_EQ(pieces("UPPER"), (V{"UPPER"}));
  EXPECT_EQ(pieces("a____b"), (V{"a", "", "b"}));
  // Matching runs from the left: of three underscores the first two separate and the third begins
  // the next piece.
  EXPECT_EQ(pieces("a___b"), (V{"a", "_b"}));
  // Empty text gives one empty piece, not an empty list.
  EXPECT_EQ(pieces(""), (V{""}));
  EXPECT_EQ(pieces("CONCAT__f__x__y"), (V{"CONCAT", "f", "x", "y"}));
}

TEST(SelectItemText, WritersComposeTheForms) {
  std::vector<std::string> args = {"ts"};
  EXPECT_EQ(alias_item("a", function_item("YEAR", args)), "__AS__a\x01__FUNC__YEAR__ts");
  // A single empty argument leaves a trailing separator, which splits back into "NOW" and an empty
  // piece.
  EXPECT_EQ(function_item("NOW", std::vector<std::string>{""}), "__FUNC__NOW__");
  EXPECT_EQ(aggregate_item("COUNT", "*"), "__AGG__COUNT__*");
  // The flag picks between the object form and the text form; an empty last key is kept as a
  // trailing separator.
  EXPECT_EQ(json_path_item(std::vector<std::string>{"a", ""}, false), "__JP_OBJ__a__");
  EXPECT_EQ(json_path_item(std::vector<std::string>{"data", "a", "b"}, true), "__JP_TEXT__data__a__b");
  EXPECT_EQ(centroid_item("geom"), "__ST_Centroid__geom");
  EXPECT_EQ(geojson_item("geom"), "__ST_AsGeoJSON__geom");
  EXPECT_EQ(case_item("{}"), "__CASE__{}");
}

TEST(SelectItemText, AggregatesSplitAtTheFirstSeparatorOnly) {
  auto [fn, field] = split_aggregate("SUM__a__b");
  EXPECT_EQ(fn, "SUM");
  // The rest stays whole, so a field name may itself contain "__".
  EXPECT_EQ(field, "a__b");
  auto [fn2, field2] = split_aggregate("COUNT");
  EXPECT_EQ(fn2, "COUNT");
  // Without a separator the whole text is the function and the field is empty.
  EXPECT_EQ(field2, "");
}

TEST(SelectItemText, AliasesSplitOneLevelOrAll) {
  std::string nested = "__AS__a\x01__AS__b\x01price";
  auto one = split_alias(nested);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->first, "a");
  // One level is removed; the inner alias remains for another call, while strip_aliases goes on to
  // the end.
  EXPECT_EQ(one->second, "__AS__b\x01price");
  EXPECT_EQ(strip_aliases(nested), "price");
  EXPECT_FALSE(split_alias("__AS__").has_value());
  EXPECT_FALSE(split_alias("__AS__x").has_value());
  EXPECT_EQ(strip_aliases("__AS__x"), "__AS__x");
  // The end byte counts only after the prefix; one standing before it does not make an alias.
  EXPECT_EQ(strip_aliases("\x01__AS__"), "\x01__AS__");
}

class LiteralPiece : public ::testing::TestWithParam<std::string> {};

TEST_P(LiteralPiece, RoundTripsAndCannotBeSplitOrTakenForAName) {
  const std::string& literal = GetParam();
  std::string piece = encode_literal_piece(literal);
  EXPECT_EQ(piece.front(), kLiteralMark);
  // Even a lone underscore has to be encoded: "a_" before a separator would give "a___", which
  // splits too early and moves the underscore to the next piece.
  EXPECT_EQ(piece.find('_'), std::string::npos);
  // A raw end byte inside the piece could be taken for the end of an alias.
  EXPECT_EQ(piece.find(kAliasEnd), std::string::npos);
  EXPECT_EQ(piece.find(kLiteralMark, 1), std::string::npos);
  EXPECT_EQ(decode_literal_piece(piece), literal);
  // Inside a function item it stays one argument.
  std::vector<std::string> args = {"title", piece};
  auto parts = pieces(function_item("CONCAT", args).substr(kFunctionPrefix.size()));
  // The function name, "title" and the literal: a literal that split would give more parts.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decode_literal_piece(parts[2]), literal);
}

// "%25" and "%5F" already look like escapes. They survive because the percent sign is encoded too:
// "%5F" becomes "%255F" and decodes back to "%5F".
INSTANTIATE_TEST_SUITE_P(Texts, LiteralPiece,
                         ::testing::Values("", "_", "a_", "_a", "__", "a__b", std::string("\x01", 1),
                                           std::string("\x02", 1), std::string("x\x02\x01y", 4), "%", "%25",
                                           "%5F", "password_hash", "héllo wörld"));

TEST(LiteralPiece, UnmarkedPiecesAreFieldNames) {
  EXPECT_FALSE(decode_literal_piece("title").has_value());
  EXPECT_FALSE(decode_literal_piece("").has_value());
  // The leading mark decides, not the escapes, so a field may be named "%5F".
  EXPECT_FALSE(decode_literal_piece("%5F").has_value());
  // A stray "%" in a marked piece is kept as it is.
  EXPECT_EQ(decode_literal_piece("\x02" "a%zz%4"), "a%zz%4");
  // The expected text is split after \x02 since a is a hex digit and would otherwise join the
  // escape.
  EXPECT_EQ(encode_literal_piece("a_%\x01\x02z"), "\x02" "a%5F%25%01%02z");
}

}  // namespace

// Spatial predicates and geometry literals; see spatial_parser.h. The
// first argument of ST_DWITHIN, ST_CONTAINS, ST_WITHIN and ST_INTERSECTS
// names the geometry field in the text only: those steps test the node's
// own geometry, so it is read and dropped.
#include "sql/spatial_parser.h"

#include <string>

#include "common/unicode.h"
#include "sql/literals.h"

namespace quendal::sql {

namespace {

// Turns the text of a spatial predicate into a Cond, and POINT and POLYGON literals into
// coordinates. parse_spatial_condition picks a branch by name and leaves the geometry to the
// literal readers, of which the polygon ones meet in parse_spatial_args. All of them move one
// shared Parser cursor, so each must stop right after its own closing parenthesis for its caller
// to read what follows. The first error ends the parse and is passed up.
ParseResult<Ring> read_polygon_argument(Parser& p) {
  QD_ASSIGN_OR_RETURN(Ring ring, parse_polygon_literal(p));
  QD_TRY(expect_rparen(p));
  return ring;
}

}  // namespace

ParseResult<Cond> parse_spatial_condition(Parser& p, std::string_view upper_name) {
  std::string_view f = upper_name;
  bool known = f == "ST_DWITHIN" || f == "ST_CONTAINS" || f == "ST_WITHIN" ||
               f == "ST_INTERSECTS" || f == "ST_DISTANCE" || f == "ST_LENGTH" ||
               f == "ST_PERIMETER" || f == "ST_AREA";
  // The name is tested before any token is read, and the last return below relies on it: whatever
  // no earlier branch has taken can only be ST_AREA.
  if (!known) return ExpectedError{"spatial function", std::string(upper_name)};
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_comma(p));

  if (f == "ST_DWITHIN" || f == "ST_DISTANCE") {
    QD_ASSIGN_OR_RETURN(auto point, parse_point_literal(p));
    QD_TRY(expect_comma(p));
    QD_ASSIGN_OR_RETURN(double meters, parse_number(p));
    QD_TRY(expect_rparen(p));
    // The literal gives (longitude, latitude), so the pair is swapped here: POINT(13.4 52.5) has
    // first 13.4 and second 52.5, and the condition gets 52.5, 13.4.
    if (f == "ST_DWITHIN") return Cond(cond::StDWithin{point.second, point.first, meters});
    return Cond(cond::StDistance{std::move(field), point.second, point.first, meters});
  }
  if (f == "ST_CONTAINS") {
    QD_ASSIGN_OR_RETURN(std::string shape, parse_identifier(p));
    std::string upper = unicode::to_upper(shape);
    if (upper == "POLYGON") {
      // The word POLYGON is already consumed, to tell it from POINT, so reading goes on at the
      // double parenthesis instead of through parse_polygon_literal.
      QD_ASSIGN_OR_RETURN(Ring ring, parse_spatial_args(p));
      QD_TRY(expect_rparen(p));
      return Cond(cond::StContains{std::move(ring)});
    }
    if (upper != "POINT") return ExpectedError{"POINT or POLYGON", std::move(shape)};
    QD_TRY(expect_lparen(p));
    QD_ASSIGN_OR_RETURN(double x, parse_number(p));
    QD_ASSIGN_OR_RETURN(double y, parse_number(p));
    QD_TRY(expect_rparen(p));
    // The parenthesis before closed POINT, this one closes ST_CONTAINS.
    QD_TRY(expect_rparen(p));
    return Cond(cond::StContainsPoint{y, x});
  }
  if (f == "ST_WITHIN") {
    QD_ASSIGN_OR_RETURN(Ring ring, read_polygon_argument(p));
    return Cond(cond::StWithin{std::move(ring)});
  }
  if (f == "ST_INTERSECTS") {
    QD_ASSIGN_OR_RETURN(Ring ring, read_polygon_argument(p));
    return Cond(cond::StIntersects{std::move(ring)});
  }
  QD_ASSIGN_OR_RETURN(double min, parse_number(p));
  QD_TRY(expect_rparen(p));
  if (f == "ST_LENGTH") return Cond(cond::StLength{std::move(field), min});
  if (f == "ST_PERIMETER") return Cond(cond::StPerimeter{std::move(field), min});
  return Cond(cond::StArea{std::move(field), min});
}

ParseResult<std::pair<double, double>> parse_point_literal(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  if (unicode::to_upper(name) != "POINT") return ExpectedError{"POINT", std::move(name)};
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(double x, parse_number(p));
  QD_ASSIGN_OR_RETURN(double y, parse_number(p));
  QD_TRY(expect_rparen(p));
  return std::make_pair(x, y);
}

ParseResult<Ring> parse_polygon_literal(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  if (unicode::to_upper(name) != "POLYGON") {
    return ExpectedError{"POLYGON", std::move(name)};
  }
  return parse_spatial_args(p);
}

ParseResult<Ring> parse_spatial_args(Parser& p) {
  QD_TRY(expect_lparen(p));
  QD_TRY(expect_lparen(p));
  Ring ring;
  // The body runs before the comma test, so an empty list fails in parse_number, as does a
  // trailing comma.
  do {
    QD_ASSIGN_OR_RETURN(double x, parse_number(p));
    QD_ASSIGN_OR_RETURN(double y, parse_number(p));
    ring.push_back(GeoPoint{y, x});
  } while (accept(p, TokenKind::Comma));
  QD_TRY(expect_rparen(p));
  QD_TRY(expect_rparen(p));
  return ring;
}

}  // namespace quendal::sql

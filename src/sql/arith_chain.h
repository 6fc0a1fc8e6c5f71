// Left-associative operator chains for the arithmetic trees of graph
// queries (select-item arithmetic and WITH expressions): one level reads
// operands joined by two operators. A chain of k operators is a tree k
// levels deep, so each operator takes a level of the parser's nesting
// budget until the chain is read.
#pragma once

#include "query/plan/box.h"
#include "sql/parser.h"

namespace quendal::sql {

// `E` is the tree type; `A` is made for `first`, `B` for `second`.
template <typename E, typename A, typename B>
ParseResult<E> read_arith_chain(Parser& p, ParseResult<E> (*operand)(Parser&), TokenKind first,
                                TokenKind second) {
  QD_ASSIGN_OR_RETURN(E left, operand(p));
  int levels = 0;
  for (;;) {
    const Token& t = peek_token(p);
    if (!t.is(first) && !t.is(second)) break;
    bool is_first = t.is(first);
    advance_token(p);
    QD_TRY(enter_nesting(p));
    ++levels;
    QD_ASSIGN_OR_RETURN(E right, operand(p));
    query::Box<E> l(std::move(left)), r(std::move(right));
    if (is_first) left = E{A{std::move(l), std::move(r)}};
    else left = E{B{std::move(l), std::move(r)}};
  }
  leave_nesting(p, levels);
  return left;
}

}  // namespace quendal::sql

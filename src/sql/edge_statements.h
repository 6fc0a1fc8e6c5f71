// The statements that write edges: INSERT, DELETE and UPDATE of an edge
// pattern ('from')-[:type {map}]->('to'), and MATCH (p:label) [WHERE ...]
// INSERT (p)-[:type]->(target), which links every node the one-node
// pattern selects to one target. Nothing here touches a database.
//
// The statements differ in how they refuse a missing token: in the first
// form the end of the input is UnexpectedEof and any other token Expected;
// in the second every wrong token is Expected (the end shown as Eof).
#pragma once

#include "sql/parser.h"
#include "sql/statement.h"

namespace quendal::sql {

// With the cursor on the "(" after INSERT.
ParseResult<stmt::InsertEdge> parse_edge_insert(Parser& p);
// With the cursor on the "(" after DELETE.
ParseResult<stmt::DeleteEdge> parse_edge_delete(Parser& p);
// With the cursor on UPDATE, "(" after it.
ParseResult<stmt::UpdateEdge> parse_edge_update(Parser& p);
// With the cursor on MATCH.
ParseResult<stmt::MatchInsert> parse_match_insert(Parser& p);

}  // namespace quendal::sql

// The vectors that INSERT and UPDATE write, and the HNSW graphs that follow
// them. A many-row statement stores each vector without touching a graph
// (one insertion per vector would cost more than one build) and notes the
// field; at its end each noted field's graph is rebuilt once, with the
// field's recorded build parameters and metric. A field is rebuilt when a
// schema declares a vector index on it or when it already has a graph (a
// graph kept after its declaring table was dropped, or restored from a
// snapshot): a graph that missed the new vectors would answer VECTOR_NEAR
// without them.
#pragma once

#include <string>
#include <vector>

#include "sql/parse_error.h"

namespace quendal {
class Database;
}

namespace quendal::executor {

// Logs and stores one vector under (slug, field) and notes the field in
// `touched` (each field once). The log's failure is the statement's.
sql::ParseStatus store_statement_vector(Database& db, const std::string& slug, const std::string& field,
                                        std::vector<float> data, std::vector<std::string>& touched);

// Rebuilds, once each, the graphs of the touched fields that have or are
// declared to have one; a failed build keeps the graph as it was.
void rebuild_written_graphs(Database& db, const std::vector<std::string>& touched);

}  // namespace quendal::executor

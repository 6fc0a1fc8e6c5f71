// Vectors written by statements; see statement_vectors.h.
#include "statements/statement_vectors.h"

#include <algorithm>

#include "lib/database.h"
#include "schema/schema_map.h"
#include "statements/executor.h"
#include "vector/hnsw_graph.h"

namespace quendal::executor {

// The order is log, store, note: a field reaches `touched` only once its vector is stored.
sql::ParseStatus store_statement_vector(Database& db, const std::string& slug, const std::string& field,
                                        std::vector<float> data, std::vector<std::string>& touched) {
  // A paged handle loads its files first for a field with a vector index.
  Status logged = db.ready_for_vector(field);
  if (logged.ok()) logged = db.wal_append(WalPutVector{slug, field, data});
  // Returning here leaves the store and `touched` as they were, so no vector is held that the log
  // lacks.
  if (!logged.ok())
    return json_error_to_invalid_value(logged.error());
  db.store_vector(slug, field, std::move(data));
  // A thousand rows writing one field leave one entry, hence one build.
  if (std::find(touched.begin(), touched.end(), field) == touched.end()) touched.push_back(field);
  return {};
}

// run_reput calls this even when a hit failed, since the vectors stored before the failure stay
// and their graphs must include them.
void rebuild_written_graphs(Database& db, const std::vector<std::string>& touched) {
  for (const std::string& field : touched) {
    if (db.view().schemas().declaring(schema::HintList::Vector, field).empty() && db.view().hnsw_graphs().find(field) == db.view().hnsw_graphs().end()) continue;
    // A build's result is dropped, so one failure neither stops the remaining fields nor reaches
    // the statement.
    const Database::HnswParams params = db.hnsw_build_params(field);
    (void)db.build_hnsw_with_params(field, params.m, params.ef_construction, db.hnsw_metric(field));
  }
}

}  // namespace quendal::executor

// The DB methods on edges and the graph catalogue: link, link_meta,
// unlink, the batch link, conditional unlink and update, the edge listings
// and counts, and the collection and edge-shape listings. The edge writes,
// listings and counts work on a paged handle's files in place (the edge
// overlay of lib/database.h); the rest load them first.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversions.h"
#include "db_call.h"
#include "errors.h"
#include "lib/session.h"
#include "text_tuples.h"

namespace quendal::py {
namespace {

// The three texts (from, to, edge_type) that every edge write begins with.
struct Triple {
  std::string from, to, edge_type;
};

// The && chain stops at the first argument that fails, so the exception left set belongs to the
// earliest bad one and the later fields stay empty. Indexes 0 to 2 rely on the row in kDbMethods
// starting with "from, to, edge_type".
bool triple(DbCall& call, Triple& out) {
  return call.text(0, out.from) && call.text(1, out.to) && call.text(2, out.edge_type);
}

// Taken by value so that the slugs, the type and the attributes can be moved out of each row
// instead of copied. Row order is kept, and no rows give an empty list rather than None.
PyObject* rows_to_list(std::vector<EdgeRow> rows) {
  std::vector<EdgeHitValue> hits;
  hits.reserve(rows.size());
  for (EdgeRow& row : rows) {
    // Declared outside the if because edge_hit_from_row gets a pointer to it, which has to stay
    // valid for the whole call. A row without attributes leaves it empty and passes null, which
    // yields a hit with no metadata.
    std::optional<json::Value> meta;
    if (row.attributes) meta = json::Value(std::move(*row.attributes));
    hits.push_back(edge_hit_from_row(std::move(row.from_slug), std::move(row.to_slug),
                                     std::move(row.edge_type), meta ? &*meta : nullptr));
  }
  return edge_hits_to_list(std::move(hits));
}

// A count of 0 is a success and becomes the int 0; only a failed Result raises. The exception is
// set before null is returned, since the interpreter treats null without an exception as an error
// of its own.
PyObject* count_or_raise(const Result<uint64_t>& r) {
  if (!r.ok()) {
    raise_error(r.error());
    return nullptr;
  }
  return count_to_int(*r);
}

}  // namespace

PyObject* db_link(DbCall& call) {
  Triple t;
  if (!triple(call, t)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  if (Status s = session::link(*db, t.from, t.to, t.edge_type); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_link_meta(DbCall& call) {
  Triple t;
  std::string meta;
  // The metadata is only required to be text here. It goes to session::link_meta unparsed, and
  // whatever that call rejects comes back through the Status below.
  if (!triple(call, t) || !call.text(3, meta)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  if (Status s = session::link_meta(*db, t.from, t.to, t.edge_type, meta); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_unlink(DbCall& call) {
  Triple t;
  if (!triple(call, t)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  if (Status s = session::unlink(*db, t.from, t.to, t.edge_type); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_link_many(DbCall& call) {
  TextTuples edges;
  // The 3 is the tuple width, which the at(i, 0) to at(i, 2) reads below depend on.
  if (!extract_text_tuples(call.arg(0), call.name(0), 3, edges)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  // These views own no text, so edges has to stay alive until link_many returns. The vector is
  // sized up front and filled by index; an empty input still reaches link_many, as an empty batch.
  std::vector<std::array<std::string_view, 3>> triples(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) triples[i] = {edges.at(i, 0), edges.at(i, 1), edges.at(i, 2)};
  if (Status s = session::link_many(*db, triples); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_unlink_where(DbCall& call) {
  Triple t;
  std::string props;
  if (!triple(call, t) || !call.text(3, props)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  return count_or_raise(session::unlink_where(*db, t.from, t.to, t.edge_type, props));
}

PyObject* db_update_edge(DbCall& call) {
  Triple t;
  std::string props, sets;
  // The order matters: argument 3 selects the edges and argument 4 holds the values to assign.
  // Both are plain text here, so swapping them would go unnoticed by the types.
  if (!triple(call, t) || !call.text(3, props) || !call.text(4, sets)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  return count_or_raise(session::update_edge(*db, t.from, t.to, t.edge_type, props, sets));
}

PyObject* db_edges_from(DbCall& call) {
  std::string key;
  if (!call.text(0, key)) return nullptr;
  const Database* db = call.database_for_lookup();
  if (!db) return nullptr;
  // The listing has no error path, so an empty result becomes an empty list and a key without
  // edges raises nothing here.
  return rows_to_list(list_edges_from(*db, key));
}

PyObject* db_edges_to(DbCall& call) {
  std::string key;
  if (!call.text(0, key)) return nullptr;
  const Database* db = call.database_for_lookup();
  if (!db) return nullptr;
  return rows_to_list(list_edges_to(*db, key));
}

PyObject* db_edges_between(DbCall& call) {
  std::string from_collection, to_collection;
  if (!call.text(0, from_collection) || !call.text(1, to_collection)) return nullptr;
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  return rows_to_list(list_edges_between(*db, from_collection, to_collection));
}

PyObject* db_edge_count(DbCall& call) {
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  // Unlike the conditional writes, this count arrives as a plain number, so it needs no
  // count_or_raise.
  return count_to_int(session::edge_count(*db));
}

PyObject* db_collection_names(DbCall& call) {
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  return strings_to_list(collection_names(*db));
}

PyObject* db_edge_schema(DbCall& call) {
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  return triples_to_list(edge_schema(*db));
}

PyObject* db_edge_types_from_collection(DbCall& call) {
  std::string collection;
  if (!call.text(0, collection)) return nullptr;
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  return strings_to_list(edge_types_from_collection(*db, collection));
}

PyObject* db_bm25_search(DbCall& call) {
  std::string field, query;
  uint64_t top_k = 0;
  // top_k has to convert to an unsigned 64-bit value before the search starts. Zero is passed on
  // unchanged rather than replaced by a default.
  if (!call.text(0, field) || !call.text(1, query) || !call.count(2, top_k)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  Result<std::vector<std::pair<std::string, double>>> scores = session::bm25_search(*db, field, query, top_k);
  if (!scores.ok()) {
    raise_error(scores.error());
    return nullptr;
  }
  return scores_to_list(*scores);
}

PyObject* db_schema_ddl(DbCall& call) {
  std::string collection;
  if (!call.text(0, collection)) return nullptr;
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  std::optional<std::string> ddl = db->schema_ddl(collection);
  // This tests whether a text is present, not whether it is empty: an empty DDL text would still
  // come back as a str, and only a missing one as None.
  if (!ddl) Py_RETURN_NONE;
  return text_to_str(*ddl);
}

}  // namespace quendal::py

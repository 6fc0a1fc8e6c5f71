// _quendal_probe: a test-only module that reaches the binding layer's
// internals which the public module has no method for yet: parameter
// conversion, argument extraction, borrow guards, the mapping of C++
// failures, Hit/EdgeHit objects, and the index builds and the schema
// install that CREATE INDEX and CREATE TABLE will reach. It is linked from
// the same objects as
// quendal but has its own copies of their state (its own type objects and
// panic class). It is never installed.
#include <Python.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "arguments.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "conversions.h"
#include "db_call.h"
#include "db_object.h"
#include "errors.h"
#include "hit_object.h"
#include "lib/database.h"
#include "lib/test_hooks.h"
#include "py_ref.h"

namespace quendal::py {

namespace {

// Matches the arguments against `signature`, then runs `body` guarded.
template <typename Body>
PyObject* call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Body&& body) {
  PyObject* values[kMaxArguments];
  if (!match_arguments(signature, args, nargs, kwnames, values)) return nullptr;
  return guarded([&] { return body(values); });
}

#define PROBE_FUNCTION(name) \
  PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// Answers a probe whose only argument is a DB with `read(database)`, under
// a shared borrow. `load` says whether a paged handle's files are loaded
// first, as the binding's ordinary calls do.
template <typename Read>
PyObject* read_db(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, bool load, Read&& read) {
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Shared, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    const Database* db = load ? db_call.database() : db_call.database_for_lookup();
    if (db == nullptr) return nullptr;
    return read(*db);
  });
}

// convert_param(value) -> the JSON text of the converted parameter.
PROBE_FUNCTION(probe_convert_param) {
  static const Signature signature("convert_param", "value");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    json::Value value;
    if (!convert_param(v[0], value)) return nullptr;
    return text_to_str(json::to_string(value));
  });
}

// convert_params(params=None) -> None, or the JSON texts of the parameters.
PROBE_FUNCTION(probe_convert_params) {
  static const Signature signature("convert_params", "params=None");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    std::optional<std::vector<PyRef>> items;
    if (!extract_params(v[0], items)) return nullptr;
    if (!items) Py_RETURN_NONE;
    std::vector<json::Value> values;
    if (!convert_params(*items, values)) return nullptr;
    std::vector<std::string> texts;
    for (const json::Value& value : values) texts.push_back(json::to_string(value));
    return strings_to_list(texts);
  });
}

// extract(text, optional=None, flag=False, count=0) -> the four values.
PROBE_FUNCTION(probe_extract) {
  static const Signature signature("extract", "text, optional=None, flag=False, count=0");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    std::string text;
    std::optional<std::string> optional;
    bool flag = false;
    uint64_t count = 0;
    if (!extract_text(v[0], "text", text)) return nullptr;
    if (!extract_optional_text(v[1], "optional", optional)) return nullptr;
    if (v[2] != nullptr && !extract_bool(v[2], "flag", flag)) return nullptr;
    if (v[3] != nullptr && !extract_u64(v[3], "count", count)) return nullptr;
    PyRef t = PyRef::steal(text_to_str(text));
    PyRef o = optional ? PyRef::steal(text_to_str(*optional)) : PyRef::borrow(Py_None);
    PyRef c = PyRef::steal(count_to_int(count));
    if (!t || !o || !c) return nullptr;
    return PyTuple_Pack(4, t.get(), o.get(), flag ? Py_True : Py_False, c.get());
  });
}

// hit(slug, payload=None) -> a Hit holding exactly these texts.
PROBE_FUNCTION(probe_hit) {
  static const Signature signature("hit", "slug, payload=None");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    HitValue hit;
    if (!extract_text(v[0], "slug", hit.slug)) return nullptr;
    if (!extract_optional_text(v[1], "payload", hit.payload)) return nullptr;
    return make_hit(std::move(hit));
  });
}

// row_hits(key, json=None) -> [Hit] made from a row whose value is the
// parsed JSON text (no value when None).
PROBE_FUNCTION(probe_row_hits) {
  static const Signature signature("row_hits", "key, json=None");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    std::string key;
    std::optional<std::string> text;
    if (!extract_text(v[0], "key", key)) return nullptr;
    if (!extract_optional_text(v[1], "json", text)) return nullptr;
    std::vector<HitValue> hits;
    if (!text) {
      hits.push_back(hit_from_row(std::move(key), nullptr));
    } else {
      Result<json::Value> value = json::parse(*text);
      if (!value.ok()) {
        raise_error(value.error());
        return nullptr;
      }
      hits.push_back(hit_from_row(std::move(key), &*value));
    }
    return hits_to_list(std::move(hits));
  });
}

// edge_hit(from_slug=None, to_slug=None, edge_type=None, meta_json=None).
PROBE_FUNCTION(probe_edge_hit) {
  static const Signature signature("edge_hit",
                                   "from_slug=None, to_slug=None, edge_type=None, meta_json=None");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    EdgeHitValue hit;
    if (!extract_optional_text(v[0], "from_slug", hit.from_slug) ||
        !extract_optional_text(v[1], "to_slug", hit.to_slug) ||
        !extract_optional_text(v[2], "edge_type", hit.edge_type) ||
        !extract_optional_text(v[3], "meta_json", hit.meta_json))
      return nullptr;
    std::vector<EdgeHitValue> hits;
    hits.push_back(std::move(hit));
    PyRef list = PyRef::steal(edge_hits_to_list(std::move(hits)));
    if (!list) return nullptr;
    return Py_NewRef(PyList_GetItem(list.get(), 0));
  });
}

// fail(kind, message): "error" returns an error value, "fatal" throws
// FatalError, "other" throws another standard exception, "unset" returns
// null without setting an exception.
PROBE_FUNCTION(probe_fail) {
  static const Signature signature("fail", "kind, message");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    std::string kind, message;
    if (!extract_text(v[0], "kind", kind) || !extract_text(v[1], "message", message))
      return nullptr;
    if (kind == "error") {
      raise_error(Error{message});
      return nullptr;
    }
    if (kind == "fatal") throw FatalError(message);
    if (kind == "other") throw std::out_of_range(message);
    return nullptr;
  });
}

// new_db() -> an open in-memory DB of this module's own DB class.
PROBE_FUNCTION(probe_new_db) {
  static const Signature signature("new_db", "");
  return call(signature, args, nargs, kwnames, [](PyObject**) -> PyObject* {
    PyTypeObject* type = db_type();
    if (type == nullptr) return nullptr;
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type));
  });
}

// hold(db, exclusive, callback) -> callback(), run while `db` is borrowed.
PROBE_FUNCTION(probe_hold) {
  static const Signature signature("hold", "db, exclusive, callback");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    bool exclusive = false;
    if (!extract_bool(v[1], "exclusive", exclusive)) return nullptr;
    BorrowGuard guard;
    if (!borrow_db(v[0], exclusive ? BorrowKind::Exclusive : BorrowKind::Shared, guard))
      return nullptr;
    return PyObject_CallNoArgs(v[2]);
  });
}

// turn_queue(db) -> the calls of `db` in progress or waiting for their
// turn, from any thread; taken without a turn or a borrow.
PROBE_FUNCTION(probe_turn_queue) {
  static const Signature signature("turn_queue", "db");
  return call(signature, args, nargs, kwnames, [](PyObject** v) -> PyObject* {
    PyTypeObject* type = db_type();
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(v[0], type)) {
      raise_wrong_type(v[0], "DB");
      return nullptr;
    }
    return PyLong_FromUnsignedLongLong(TEST_turn_queue(*reinterpret_cast<DbObject*>(v[0])->turn));
  });
}

// require_open(db) -> None when `db` is open; the closed DB's IOError
// otherwise, as every method that needs the database raises it.
PROBE_FUNCTION(probe_require_open) {
  static const Signature signature("require_open", "db");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Shared, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    if (db_call.database() == nullptr) return nullptr;
    Py_RETURN_NONE;
  });
}

// build_btree_index(db, collection, field) -> None: builds the in-memory
// ordered index of the pair, as CREATE INDEX will.
PROBE_FUNCTION(probe_build_btree_index) {
  static const Signature signature("build_btree_index", "db, collection, field");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    std::string collection, field;
    if (!extract_text(v[1], "collection", collection) || !extract_text(v[2], "field", field))
      return nullptr;
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Exclusive, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    Database* db = db_call.database();
    if (db == nullptr) return nullptr;
    db->build_btree_index(collection, field);
    Py_RETURN_NONE;
  });
}

// text_index(db, kind, target, fields=None, drop=False) -> None: builds
// (or drops) a text index as CREATE INDEX ... USING bm25, gin, gist or
// search will: kind "bm25" and "gin" index the field `target`, "gist" every
// text path (`target` is not used), "search" declares `fields` (a list of
// str) on the collection `target`.
PROBE_FUNCTION(probe_text_index) {
  static const Signature signature("text_index", "db, kind, target, fields=None, drop=False");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    std::string kind, target;
    bool drop = false;
    if (!extract_text(v[1], "kind", kind) || !extract_text(v[2], "target", target) ||
        (v[4] != nullptr && !extract_bool(v[4], "drop", drop)))
      return nullptr;
    std::vector<std::string> fields;
    if (v[3] != nullptr && v[3] != Py_None) {
      PyRef iter = PyRef::steal(PyObject_GetIter(v[3]));
      if (!iter) return nullptr;
      while (PyObject* item = PyIter_Next(iter.get())) {
        PyRef owned = PyRef::steal(item);
        std::string f;
        if (!extract_text(item, "fields", f)) return nullptr;
        fields.push_back(std::move(f));
      }
      if (PyErr_Occurred()) return nullptr;
    }
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Exclusive, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    Database* db = db_call.database();
    if (db == nullptr) return nullptr;
    Status built;
    if (kind == "bm25") {
      if (drop) db->drop_bm25_index(target);
      else built = db->build_bm25_index(target);
    } else if (kind == "gin") {
      if (drop) db->drop_gin_index(target);
      else built = db->build_gin_index(target);
    } else if (kind == "gist") {
      if (drop) db->drop_gist_index();
      else db->build_gist_index();
    } else if (kind == "search") {
      if (drop) db->drop_search_index(target, fields);
      else built = db->declare_search_index(target, std::move(fields));
    } else {
      PyErr_SetString(PyExc_ValueError, "kind must be bm25, gin, gist or search");
      return nullptr;
    }
    if (!built.ok()) {
      raise_error(built.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// payload_reads(db) -> the number of payload reads the database made (a
// paged handle's files stay mapped).
PROBE_FUNCTION(probe_payload_reads) {
  static const Signature signature("payload_reads", "db");
  return read_db(signature, args, nargs, kwnames, false, [](const Database& db) {
    return PyLong_FromUnsignedLongLong(TestHooks::payload_reads(db));
  });
}

// install_schema(db, schema_json) -> None: stores the schema that the JSON
// text describes under its collection name, as CREATE TABLE will.
PROBE_FUNCTION(probe_install_schema) {
  static const Signature signature("install_schema", "db, schema_json");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    std::string text;
    if (!extract_text(v[1], "schema_json", text)) return nullptr;
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Exclusive, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    Database* db = db_call.database();
    if (db == nullptr) return nullptr;
    if (Status stored = db->apply_create_table(text); !stored.ok()) {
      raise_error(stored.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// build_spatial_grid(db) -> None: builds the spatial grid over the stored
// nodes, as CREATE INDEX ... USING spatial will; put and remove keep it
// current from then on.
PROBE_FUNCTION(probe_build_spatial_grid) {
  static const Signature signature("build_spatial_grid", "db");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Exclusive, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    Database* db = db_call.database();
    if (db == nullptr) return nullptr;
    db->rebuild_spatial_grid();
    Py_RETURN_NONE;
  });
}

// build_hnsw_index(db, field, m=16, ef_construction=200, metric="Cosine")
// -> None: the bulk HNSW build that CREATE INDEX ... USING hnsw will run;
// its error raises IOError.
PROBE_FUNCTION(probe_build_hnsw_index) {
  static const Signature signature("build_hnsw_index",
                                   "db, field, m=16, ef_construction=200, metric='Cosine'");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    std::string field, metric_name = "Cosine";
    uint64_t m = 16, ef = 200;
    if (!extract_text(v[1], "field", field)) return nullptr;
    if (v[2] && !extract_u64(v[2], "m", m)) return nullptr;
    if (v[3] && !extract_u64(v[3], "ef_construction", ef)) return nullptr;
    if (v[4] && !extract_text(v[4], "metric", metric_name)) return nullptr;
    int metric = -1;
    for (size_t i = 0; i < kVectorMetricNames.size(); ++i)
      if (kVectorMetricNames[i] == metric_name) metric = int(i);
    if (metric < 0) {
      raise_io_error("unknown metric " + metric_name);
      return nullptr;
    }
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Exclusive, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    Database* db = db_call.database();
    if (db == nullptr) return nullptr;
    Status built = db->build_hnsw_with_params(field, m, ef, static_cast<VectorMetric>(metric));
    if (!built.ok()) {
      raise_error(built.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// hnsw_node_count(db, field) -> the number of nodes of the field's graph,
// or None when the field has no graph.
PROBE_FUNCTION(probe_hnsw_node_count) {
  static const Signature signature("hnsw_node_count", "db, field");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    std::string field;
    if (!extract_text(v[1], "field", field)) return nullptr;
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Shared, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    const Database* db = db_call.database();
    if (db == nullptr) return nullptr;
    std::optional<size_t> nodes = TestHooks::hnsw_node_count(*db, field);
    if (!nodes) Py_RETURN_NONE;
    return PyLong_FromSize_t(*nodes);
  });
}

// topology_mapped(db) -> whether a paged handle still answers from its
// mapped topology files, not having loaded them into memory.
PROBE_FUNCTION(probe_topology_mapped) {
  static const Signature signature("topology_mapped", "db");
  return read_db(signature, args, nargs, kwnames, false, [](const Database& db) {
    return PyBool_FromLong(db.deferred_topology() != nullptr);
  });
}

// overlay_node_count(db) -> the nodes a handle holds in its node map
// (a paged handle's overlay; every node of a loaded one).
PROBE_FUNCTION(probe_overlay_node_count) {
  static const Signature signature("overlay_node_count", "db");
  return read_db(signature, args, nargs, kwnames, false, [](const Database& db) {
    return PyLong_FromSize_t(db.view().nodes().size());
  });
}

// load_topology(db) -> None: a paged handle loads its files into memory,
// as the calls its overlay cannot answer do.
PROBE_FUNCTION(probe_load_topology) {
  static const Signature signature("load_topology", "db");
  return read_db(signature, args, nargs, kwnames, true, [](const Database&) -> PyObject* { Py_RETURN_NONE; });
}

// refuse_topology_load(db, refuse) -> the number of loads refused so far:
// while `refuse` holds, a paged handle's every load of its files fails and
// is counted, so a test proves a call ran over the overlay.
PROBE_FUNCTION(probe_refuse_topology_load) {
  static const Signature signature("refuse_topology_load", "db, refuse");
  return call(signature, args, nargs, kwnames, [&](PyObject** v) -> PyObject* {
    bool refuse = false;
    if (!extract_bool(v[1], "refuse", refuse)) return nullptr;
    BorrowGuard guard;
    if (!borrow_db(v[0], BorrowKind::Exclusive, guard)) return nullptr;
    DbCall db_call(v[0], signature, v);
    Database* db = db_call.database_in_place();
    if (db == nullptr) return nullptr;
    TestHooks::refuse_topology_load(*db) = refuse;
    return PyLong_FromUnsignedLong(TestHooks::topology_loads_refused(*db));
  });
}

// panic_type() -> the panic exception class.
PROBE_FUNCTION(probe_panic_type) {
  static const Signature signature("panic_type", "");
  return call(signature, args, nargs, kwnames,
              [](PyObject**) -> PyObject* { return Py_XNewRef(panic_type()); });
}

#define PROBE_ENTRY(name, function)                                                        \
  {                                                                                        \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),           \
        METH_FASTCALL | METH_KEYWORDS, nullptr                                             \
  }

PyMethodDef g_probe_functions[] = {
    PROBE_ENTRY("convert_param", probe_convert_param),
    PROBE_ENTRY("convert_params", probe_convert_params),
    PROBE_ENTRY("extract", probe_extract),
    PROBE_ENTRY("hit", probe_hit),
    PROBE_ENTRY("row_hits", probe_row_hits),
    PROBE_ENTRY("edge_hit", probe_edge_hit),
    PROBE_ENTRY("fail", probe_fail),
    PROBE_ENTRY("new_db", probe_new_db),
    PROBE_ENTRY("hold", probe_hold),
    PROBE_ENTRY("turn_queue", probe_turn_queue),
    PROBE_ENTRY("require_open", probe_require_open),
    PROBE_ENTRY("panic_type", probe_panic_type),
    PROBE_ENTRY("build_btree_index", probe_build_btree_index),
    PROBE_ENTRY("install_schema", probe_install_schema),
    PROBE_ENTRY("build_spatial_grid", probe_build_spatial_grid),
    PROBE_ENTRY("text_index", probe_text_index),
    PROBE_ENTRY("payload_reads", probe_payload_reads),
    PROBE_ENTRY("build_hnsw_index", probe_build_hnsw_index),
    PROBE_ENTRY("hnsw_node_count", probe_hnsw_node_count),
    PROBE_ENTRY("topology_mapped", probe_topology_mapped),
    PROBE_ENTRY("overlay_node_count", probe_overlay_node_count),
    PROBE_ENTRY("load_topology", probe_load_topology),
    PROBE_ENTRY("refuse_topology_load", probe_refuse_topology_load),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_probe_def = {
    PyModuleDef_HEAD_INIT, "_quendal_probe", "", -1, g_probe_functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace quendal::py

PyMODINIT_FUNC PyInit__quendal_probe() { return PyModule_Create(&quendal::py::g_probe_def); }

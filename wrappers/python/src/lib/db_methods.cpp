// The method table of DB: one row per method, in registration order.
//
// To add a method:
//   1. write its body, `PyObject* db_<name>(DbCall& call)`, in the file of
//      its area (db_lifecycle.cpp, db_nodes.cpp, db_edges.cpp, db_query.cpp,
//      ...): convert the arguments with call.text(i, ...) and friends, then
//      take call.database() (null once closed), run, convert the result;
//   2. declare it below and add its row to kDbMethods.
// The row gives the Python name, whether the method is static, the argument
// list exactly as its text signature shows it (defaults included), the
// borrow the call takes of the DB, the body and the docstring. Everything
// else (argument matching, the borrow, the text signature, the mapping of
// C++ failures) is done here for every row alike.
#include "db_methods.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "db_call.h"
#include "errors.h"

namespace quendal::py {

// db_nodes.cpp
PyObject* db_put(DbCall& call);
PyObject* db_get(DbCall& call);
PyObject* db_remove(DbCall& call);
PyObject* db_contains(DbCall& call);
PyObject* db_put_many(DbCall& call);
PyObject* db_begin_bulk(DbCall& call);
PyObject* db_end_bulk(DbCall& call);
PyObject* db_put_vector(DbCall& call);
PyObject* db_get_vector(DbCall& call);
PyObject* db_node_count(DbCall& call);
PyObject* db_all_slugs(DbCall& call);

// db_edges.cpp
PyObject* db_link(DbCall& call);
PyObject* db_link_meta(DbCall& call);
PyObject* db_unlink(DbCall& call);
PyObject* db_link_many(DbCall& call);
PyObject* db_unlink_where(DbCall& call);
PyObject* db_update_edge(DbCall& call);
PyObject* db_edges_from(DbCall& call);
PyObject* db_edges_to(DbCall& call);
PyObject* db_edges_between(DbCall& call);
PyObject* db_collection_names(DbCall& call);
PyObject* db_edge_schema(DbCall& call);
PyObject* db_edge_types_from_collection(DbCall& call);
PyObject* db_schema_ddl(DbCall& call);
PyObject* db_edge_count(DbCall& call);
PyObject* db_bm25_search(DbCall& call);

// db_lifecycle.cpp
PyObject* db_open_s3(DbCall& call);
PyObject* db_open_paged(DbCall& call);
PyObject* db_open_read_only(DbCall& call);
PyObject* db_compact(DbCall& call);
PyObject* db_trim_memory(DbCall& call);
PyObject* db_memory_report(DbCall& call);
PyObject* db_set_hnsw_ef_search(DbCall& call);
PyObject* db_close(DbCall& call);
PyObject* db_enter(DbCall& call);
PyObject* db_exit(DbCall& call);
// db_query.cpp
PyObject* db_query(DbCall& call);
PyObject* db_prepare(DbCall& call);
PyObject* db_query_prepared(DbCall& call);
PyObject* db_explain(DbCall& call);
PyObject* db_execute(DbCall& call);
PyObject* db_show(DbCall& call);

namespace {

// Decides three things for a row: whether a borrow is taken, whether the body sees a self object,
// and whether the signature text begins with $self.
enum class Kind { Instance, Static };

// One row of the table. The texts have to live as long as the program, because the finished
// PyMethodDef keeps the name pointer itself and signatures and docstrings are built from the rows
// on first use.
struct DbMethod {
  const char* name;
  Kind kind;
  // Used in three places: parsed into the Signature that matches call arguments, pasted into the
  // docstring, and tested for emptiness to pick the calling convention. The order of names here
  // fixes the indexes that the body passes to call.arg, call.text and the rest.
  const char* arguments;  // "" for none; "sql, params=None"
  // Read only for Instance rows. A Static row has no DB to borrow, so its value has no effect.
  BorrowKind borrow;
  // Returns a new reference, or null with a Python exception set. It may also throw, because
  // run_method calls it inside guarded.
  DbBody body;
  const char* doc;
};

// A row's position is its identity: the same index selects its Signature, its docstring, its C
// entry function and its PyMethodDef. Rows can be inserted or moved freely, since all of these are
// derived from this array, but no index should be written down elsewhere.
constexpr DbMethod kDbMethods[] = {
    {"open_s3", Kind::Static,
     "url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
     "endpoint=None, allow_http=False",
     BorrowKind::Shared, db_open_s3, "Open a read-only database backed by S3."},
    {"open_paged", Kind::Static, "path", BorrowKind::Shared, db_open_paged,
     "Open an existing database in paged mode: identity and topology are\n"
     "served from the checkpoint's binary files."},
    {"open_read_only", Kind::Static, "path", BorrowKind::Shared, db_open_read_only,
     "Open an existing database read-only (no lock contention with a writer)."},
    {"put", Kind::Instance, "key, json", BorrowKind::Exclusive, db_put,
     "Store a node. ``json`` must contain ``_collection`` and ``_key``.\n\n"
     "The text must be a JSON object. It is stored as given, with ``_updated_unix``,\n"
     "``_created_unix``, ``_id`` and ``_key`` added where missing.\n\n"
     "    db.put(\"users/alice\", '{\"_collection\": \"users\", \"age\": 30}')"},
    {"get", Kind::Instance, "key", BorrowKind::Shared, db_get,
     "Retrieve a node's raw JSON string, or ``None``."},
    {"remove", Kind::Instance, "key", BorrowKind::Exclusive, db_remove,
     "Delete a node (and its edges)."},
    {"contains", Kind::Instance, "key", BorrowKind::Shared, db_contains,
     "Return ``True`` if the node exists."},
    {"put_many", Kind::Instance, "pairs", BorrowKind::Exclusive, db_put_many,
     "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n\n"
     "Returns the number of pairs stored. All nodes of one call carry the same\n"
     "``_updated_unix``; the log is synced once for the whole batch.\n\n"
     "    db.put_many([(\"users/a\", '{\"n\": 1}'), (\"users/b\", '{\"n\": 2}')])"},
    {"begin_bulk", Kind::Instance, "", BorrowKind::Exclusive, db_begin_bulk,
     "Begin a bulk-load scope: defers the per-write disk sync until\n"
     ":meth:`end_bulk`."},
    {"end_bulk", Kind::Instance, "", BorrowKind::Exclusive, db_end_bulk,
     "End a bulk-load scope: one disk sync for everything since\n"
     ":meth:`begin_bulk`."},
    {"put_vector", Kind::Instance, "key, field, data", BorrowKind::Exclusive, db_put_vector,
     "Store a vector under a named field of a node.\n\n"
     "``data`` is a sequence of numbers, stored as 32-bit floats; a second vector\n"
     "for the same key and field replaces the first. The key need not hold a node.\n\n"
     "    db.put_vector(\"docs/a\", \"embedding\", [0.1, 0.2, 0.3])"},
    {"get_vector", Kind::Instance, "key, field", BorrowKind::Shared, db_get_vector,
     "Retrieve the stored vector for a node's field, or ``None``."},
    {"link", Kind::Instance, "from, to, edge_type", BorrowKind::Exclusive, db_link,
     "Create a directed edge: ``from -[edge_type]-> to``."},
    {"link_meta", Kind::Instance, "from, to, edge_type, meta_json", BorrowKind::Exclusive,
     db_link_meta,
     "Create a directed edge with JSON metadata. Primitive attributes route to\n"
     "fast numeric columns; the rest is kept as the edge's JSON bag. A text\n"
     "``_key`` names the edge: linking again with the same source, type and\n"
     "``_key`` replaces its attributes instead of adding an edge.\n\n"
     "    db.link_meta(\"users/a\", \"users/b\", \"rated\", '{\"stars\": 4}')"},
    {"unlink", Kind::Instance, "from, to, edge_type", BorrowKind::Exclusive, db_unlink,
     "Remove a directed edge."},
    {"link_many", Kind::Instance, "edges", BorrowKind::Exclusive, db_link_many,
     "Create many edges in one batch: a list of ``(from, to, edge_type)``."},
    {"unlink_where", Kind::Instance, "from, to, edge_type, props_json", BorrowKind::Exclusive,
     db_unlink_where,
     "Remove edges matching attribute values (``props_json`` is a JSON object\n"
     "of equality conditions; ``{}`` matches every edge). Returns the number removed."},
    {"update_edge", Kind::Instance, "from, to, edge_type, props_json, sets_json",
     BorrowKind::Exclusive, db_update_edge,
     "Update attributes on matching edges: ``props_json`` selects (equality\n"
     "conditions, ``{}`` for all edges with attributes) and ``sets_json`` holds\n"
     "the values to assign. Returns the number updated."},
    {"edges_from", Kind::Instance, "key", BorrowKind::Shared, db_edges_from,
     "All edges leaving a node. Each :class:`EdgeHit` has ``from_slug``,\n"
     "``to_slug``, ``edge_type`` and ``meta_json``."},
    {"edges_to", Kind::Instance, "key", BorrowKind::Shared, db_edges_to,
     "All edges arriving at a node."},
    {"edges_between", Kind::Instance, "from_collection, to_collection", BorrowKind::Shared,
     db_edges_between, "All edges from one collection to another."},
    {"query", Kind::Instance, "sql, params=None", BorrowKind::Shared, db_query,
     "Execute a SQL query. Returns a list of :class:`Hit`."},
    {"prepare", Kind::Instance, "sql", BorrowKind::Shared, db_prepare,
     "Compile a query once for repeated execution — a **prepared statement**."},
    {"query_prepared", Kind::Instance, "stmt, params=None", BorrowKind::Shared, db_query_prepared,
     "Run a prepared statement (from :meth:`prepare`), binding ``$1``, ``$2``, …."},
    {"explain", Kind::Instance, "sql, analyze=False", BorrowKind::Shared, db_explain,
     "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it."},
    {"execute", Kind::Instance, "sql, params=None", BorrowKind::Exclusive, db_execute,
     "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP)."},
    {"show", Kind::Instance, "sql", BorrowKind::Shared, db_show,
     "Execute a ``SHOW`` introspection statement."},
    {"collection_names", Kind::Instance, "", BorrowKind::Shared, db_collection_names,
     "List all collection names in the database."},
    {"edge_schema", Kind::Instance, "", BorrowKind::Shared, db_edge_schema,
     "Return distinct ``(from_collection, edge_type, to_collection)`` triples."},
    {"edge_types_from_collection", Kind::Instance, "collection", BorrowKind::Shared,
     db_edge_types_from_collection, "Return distinct edge type names leaving a collection."},
    {"schema_ddl", Kind::Instance, "collection", BorrowKind::Shared, db_schema_ddl,
     "DDL string for a collection schema, or ``None``."},
    {"node_count", Kind::Instance, "", BorrowKind::Shared, db_node_count,
     "Total number of nodes."},
    {"edge_count", Kind::Instance, "", BorrowKind::Shared, db_edge_count,
     "Total number of edges."},
    {"all_slugs", Kind::Instance, "", BorrowKind::Shared, db_all_slugs,
     "Every node key in the database."},
    {"bm25_search", Kind::Instance, "field, query, top_k", BorrowKind::Shared, db_bm25_search,
     "Ranked text search over a BM25-indexed field. Returns\n"
     "``[(key, score), ...]``, best first (ties by node id), at most ``top_k``\n"
     "pairs; a field without a BM25 index gives ``[]``."},
    {"compact", Kind::Instance, "", BorrowKind::Exclusive, db_compact,
     "Flush WAL snapshot and truncate the log.\n"
     "\n"
     "Writes a checkpoint of a directory database (binary topology files,\n"
     "field-index files and snapshot.json) and starts an empty log. Does\n"
     "nothing for an in-memory database."},
    {"trim_memory", Kind::Instance, "", BorrowKind::Exclusive, db_trim_memory,
     "Shrink resident memory to the live working set (also runs inside\n"
     ":meth:`compact`). Releases the spare capacity of the node map, the\n"
     "collections and the field indexes; no entry and no index is dropped."},
    {"memory_report", Kind::Instance, "", BorrowKind::Shared, db_memory_report,
     "Per-structure resident-memory estimate: ``{name: bytes}``."},
    {"set_hnsw_ef_search", Kind::Instance, "ef=None", BorrowKind::Exclusive, db_set_hnsw_ef_search,
     "Override HNSW search breadth (``ef_search``). Higher = better recall,\n"
     "lower = faster ``VECTOR_NEAR``; ``None`` restores the per-query default\n"
     "(max(3k, 50), never below k)."},
    {"close", Kind::Instance, "", BorrowKind::Exclusive, db_close, ""},
    {"__enter__", Kind::Instance, "", BorrowKind::Shared, db_enter, ""},
    {"__exit__", Kind::Instance, "_et, _ev, _tb", BorrowKind::Exclusive, db_exit, ""},
};

// Follows the table by itself, so a new row needs no count updated. The PyMethodDef array is one
// longer, for its terminator.
constexpr size_t kMethodCount = std::size(kDbMethods);

// Builds the signatures of all rows on the first call and keeps them for the life of the process.
// The vector never changes afterwards, so the returned reference stays valid, which DbCall needs
// because it stores the reference and not a copy. The index is not checked and has to be below
// kMethodCount.
const Signature& signature_of(size_t index) {
  static const std::vector<Signature> signatures = [] {
    std::vector<Signature> all;
    // Appending in table order is what makes signatures[i] belong to kDbMethods[i]. The qualified
    // name, such as "DB.open_s3" for index 0, is given to the Signature along with the argument
    // list.
    for (const DbMethod& method : kDbMethods)
      all.emplace_back(std::string("DB.") + method.name, method.arguments);
    return all;
  }();
  return signatures[index];
}

// The common path of every method call: match the arguments, borrow the DB, run the body. Matching
// comes first, so a call with a wrong argument list fails before any borrow is attempted. Each
// step that fails returns null at once, leaving the exception it raised in place.
PyObject* run_method(size_t index, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  const DbMethod& method = kDbMethods[index];
  const Signature& signature = signature_of(index);
  // Left uninitialized, because match_arguments fills one slot per argument of the signature, with
  // null for an omitted one. No row may have more than kMaxArguments arguments; the longest,
  // open_s3, has eight. Nothing here releases the objects, so the slots are not to be treated as
  // owned references.
  PyObject* values[kMaxArguments];
  if (!match_arguments(signature, args, nargs, kwnames, values)) return nullptr;
  // Holds the borrow for the rest of the function. It is declared outside the guarded call, so it
  // outlives the body even when the body throws, and the result is already converted to a Python
  // object when the borrow ends. For a static method it stays as constructed.
  DbEntry entry;
  if (method.kind == Kind::Instance && !enter_db(self, method.borrow, entry)) return nullptr;
  // A static body gets null whatever the interpreter passed as self, so it must not use
  // call.self().
  DbCall call(method.kind == Kind::Instance ? self : nullptr, signature, values);
  // C++ exceptions have to stop here, since the callers above are C frames of the interpreter. The
  // open methods rely on this: they throw the Error of a failed open instead of raising it
  // themselves. Capturing by reference is fine because the lambda runs before this function
  // returns.
  return guarded([&] { return method.body(call); });
}

// One C entry per row, since the interpreter tells a function nothing
// about which row it was registered for.
template <size_t I>
PyObject* entry_with_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // In this calling convention nargs counts only the positional arguments; keyword values follow
  // them in args, with their names in kwnames. For example, db.query("Q", params=[1]) arrives with
  // nargs 1, args holding "Q" and then the list, and kwnames holding "params".
  return run_method(I, self, args, nargs, kwnames);
}

// The entry for METH_NOARGS, where the interpreter itself refuses any argument and passes null as
// the second parameter. It feeds an empty call into run_method, so these methods share the same
// borrow and exception handling as the others.
template <size_t I>
PyObject* entry_without_arguments(PyObject* self, PyObject*) {
  return run_method(I, self, nullptr, 0, nullptr);
}

// "name($self, a, b=None)\n--\n\n" followed by the docstring; the
// interpreter shows the part in parentheses as __text_signature__.
std::string docstring_of(const DbMethod& method) {
  // The text has to start with the method's own name and an opening parenthesis, or the
  // interpreter does not recognise a signature in it.
  std::string text = std::string(method.name) + "(";
  // The separator is added only when arguments follow: get becomes "get($self, key)", node_count
  // becomes "node_count($self)", and the static open_paged becomes "open_paged(path)".
  if (method.kind == Kind::Instance) text += method.arguments[0] ? "$self, " : "$self";
  text += method.arguments;
  // This exact sequence is the marker that ends the signature. If it were altered, the interpreter
  // would find no __text_signature__ and would show the whole text, signature included, as the
  // docstring.
  text += ")\n--\n\n";
  text += method.doc;
  return text;
}

// Fills the interpreter's record for row I. The flags tell the interpreter which C signature to
// call the function with, so each branch has to set the flags and the function as a pair; a
// mismatch would compile and then call the function with the wrong parameters.
template <size_t I>
PyMethodDef method_def(const std::vector<std::string>& docs) {
  const DbMethod& method = kDbMethods[I];
  int flags = method.kind == Kind::Static ? METH_STATIC : 0;
  PyCFunction function;
  // Only an instance method with an empty argument list takes the shorter form: edge_count does,
  // while set_hnsw_ef_search does not, because its one argument is optional but still present. A
  // static row would use the general form even with no arguments.
  if (method.arguments[0] == '\0' && method.kind == Kind::Instance) {
    flags |= METH_NOARGS;
    function = entry_without_arguments<I>;
  } else {
    flags |= METH_FASTCALL | METH_KEYWORDS;
    // PyCFunction has two parameters and this entry has four, so a cast is unavoidable. Going
    // through void (*)() is the customary way to keep compilers from warning about incompatible
    // function types. The interpreter casts back according to the flags before calling.
    function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_with_arguments<I>));
  }
  // The record stores bare pointers into docs and the method table and copies no text, so docs has
  // to outlive it and must not be modified.
  return {method.name, function, flags, docs[I].c_str()};
}

template <size_t... I>
std::array<PyMethodDef, kMethodCount + 1> make_method_defs(const std::vector<std::string>& docs,
                                                           std::index_sequence<I...>) {
  // The all-null record at the end is how the interpreter finds the end of the table; without it,
  // reading would run past the array.
  return {method_def<I>(docs)..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

}  // namespace

// Builds the table on the first call and returns the same array on later ones. The array is static
// because the type made from it keeps pointing at these records, and non-const because the C API
// takes a mutable pointer. The caller must not free it.
PyMethodDef* db_method_defs() {
  // Has to be complete before defs is built, since defs keeps c_str() pointers into these strings.
  // Growing the vector later could move the strings and leave those pointers dangling, so it is
  // filled inside the initializer and is const from then on.
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> all;
    for (const DbMethod& method : kDbMethods) all.push_back(docstring_of(method));
    return all;
  }();
  static std::array<PyMethodDef, kMethodCount + 1> defs =
      make_method_defs(docs, std::make_index_sequence<kMethodCount>());
  return defs.data();
}

}  // namespace quendal::py

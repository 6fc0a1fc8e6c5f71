// The DB methods on nodes: put, get, remove, contains, the batch put, the
// bulk scope, the vectors of a node, and the node listings. Each converts its arguments, asks for
// the open Database, and hands the work to the core.
#include <optional>
#include <string>
#include <vector>

#include "conversions.h"
#include "db_call.h"
#include "errors.h"
#include "lib/session.h"
#include "text_tuples.h"

namespace quendal::py {

PyObject* db_put(DbCall& call) {
  std::string key, text;
  if (!call.text(0, key) || !call.text(1, text)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  if (Result<NodeId> r = session::put(*db, key, text); !r.ok()) {
    raise_error(r.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_get(DbCall& call) {
  std::string key;
  if (!call.text(0, key)) return nullptr;
  const Database* db = call.database_for_lookup();
  if (!db) return nullptr;
  Result<std::optional<std::string>> text = session::get(*db, key);
  if (!text.ok()) {
    raise_error(text.error());
    return nullptr;
  }
  if (!text->has_value()) Py_RETURN_NONE;
  return text_to_str(**text);
}

PyObject* db_remove(DbCall& call) {
  std::string key;
  if (!call.text(0, key)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  if (Status s = session::remove(*db, key); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_contains(DbCall& call) {
  std::string key;
  if (!call.text(0, key)) return nullptr;
  const Database* db = call.database_for_lookup();
  if (!db) return nullptr;
  return PyBool_FromLong(session::contains(*db, key));
}

PyObject* db_put_many(DbCall& call) {
  TextTuples pairs;
  if (!extract_text_tuples(call.arg(0), call.name(0), 2, pairs)) return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> items(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) items[i] = {pairs.at(i, 0), pairs.at(i, 1)};
  if (Status s = session::put_many(*db, items); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  return count_to_int(pairs.size());
}

PyObject* db_begin_bulk(DbCall& call) {
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  session::begin_bulk(*db);
  Py_RETURN_NONE;
}

PyObject* db_end_bulk(DbCall& call) {
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  session::end_bulk(*db);
  Py_RETURN_NONE;
}

// `data` is converted under the exclusive borrow the frame took, so Python
// code run by the conversion (an item's __float__) cannot call back into
// this DB in the middle of the write.
PyObject* db_put_vector(DbCall& call) {
  std::string key, field;
  std::vector<float> data;
  if (!call.text(0, key) || !call.text(1, field) ||
      !extract_f32_sequence(call.arg(2), call.name(2), data))
    return nullptr;
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  if (Status s = session::put_vector(*db, key, field, std::move(data)); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_get_vector(DbCall& call) {
  std::string key, field;
  if (!call.text(0, key) || !call.text(1, field)) return nullptr;
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  std::optional<std::vector<float>> vector = session::get_vector(*db, key, field);
  if (!vector) Py_RETURN_NONE;
  return floats_to_list(*vector);
}

PyObject* db_all_slugs(DbCall& call) {
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  std::vector<std::string_view> slugs = session::all_slugs(*db);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(slugs.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (std::string_view s : slugs) {
    PyObject* slug = text_to_str(s);
    if (!slug) return nullptr;
    PyList_SetItem(list.get(), i++, slug);  // steals
  }
  return list.release();
}

PyObject* db_node_count(DbCall& call) {
  const Database* db = call.database_in_place();
  if (!db) return nullptr;
  return count_to_int(session::node_count(*db));
}

}  // namespace quendal::py

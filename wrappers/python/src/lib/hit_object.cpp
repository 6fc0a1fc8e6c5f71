// Hit and EdgeHit: layouts, getters, reprs and type objects (see
// hit_object.h). The texts are kept as C++ strings and copied into a new str
// on every attribute read.
#include "hit_object.h"

#include <new>
#include <utility>

#include "borrow.h"
#include "errors.h"
#include "heap_type.h"
#include "repr_text.h"

namespace quendal::py {

namespace {

// Wraps C++ result values in two read-only Python classes. make_hit and make_edge_hit fetch the
// type, which is created on first use, and pass it to make_object, which allocates the instance
// and moves the value into it. Getters and reprs then go through read_shared, which takes the
// object's borrow counter and converts C++ exceptions before they reach the interpreter.
// Deallocation undoes the construction by hand, because the interpreter manages the memory but
// knows nothing of the C++ members.
struct HitObject {
  PyObject_HEAD
  int64_t borrow;
  HitValue value;  // constructed in place by make_hit, destroyed in hit_dealloc
};

struct EdgeHitObject {
  PyObject_HEAD
  int64_t borrow;
  EdgeHitValue value;  // constructed in place by make_edge_hit
};

template <typename Object>
Object* as(PyObject* self) {
  // The cast is unchecked: `self` must already be known to have this layout, as it is in slots and
  // getters that the interpreter calls for the type.
  return reinterpret_cast<Object*>(self);
}

// A missing text and an empty one stay distinct: the first reads as None, the second as ''.
PyObject* optional_str(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_str(*text);
}

// "None", or Some("text") with the text in quoted form.
std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

// Every read of a Hit or EdgeHit runs under a shared borrow of it.
template <typename Object, typename Read>
PyObject* read_shared(PyObject* self, Read&& read) {
  // Declared outside the guarded call, so the borrow lasts until the new Python object has been
  // built.
  BorrowGuard guard;
  if (!guard.acquire(&as<Object>(self)->borrow, BorrowKind::Shared)) return nullptr;
  // Building the text can throw, and a C++ exception must not unwind through the interpreter's C
  // frames.
  return guarded([&] { return read(as<Object>(self)->value); });
}

// Hit

const char kHitDoc[] =
    "A single result row from a query.\n"
    "\n"
    "Attributes:\n"
    "    slug (str): the node's key path.\n"
    "    payload (str or None): the raw JSON string of the node payload;\n"
    "        parse it with ``json.loads``.";

PyObject* hit_slug(PyObject* self, void*) {
  return read_shared<HitObject>(self, [](const HitValue& v) { return text_to_str(v.slug); });
}

PyObject* hit_payload(PyObject* self, void*) {
  return read_shared<HitObject>(self, [](const HitValue& v) { return optional_str(v.payload); });
}

PyObject* hit_repr(PyObject* self) {
  return read_shared<HitObject>(self, [](const HitValue& v) {
    std::string text = "Hit(slug=" + quoted(v.slug) + ", payload=";
    // The payload stands unquoted, unlike the slug: Hit(slug="a", payload={"x":1}). One of 200
    // bytes shows at most its first 80.
    if (v.payload) text += payload_preview(*v.payload);
    else text += "None";
    text += ")";
    return text_to_str(text);
  });
}

void hit_dealloc(PyObject* self) {
  // The strings own memory that free_object does not know about, so the destructor has to run
  // first, while the object's storage still exists.
  as<HitObject>(self)->value.~HitValue();
  free_object(self);
}

// The null setters make both attributes read-only; the all-null entry ends the table.
PyGetSetDef kHitGetters[] = {
    {"slug", hit_slug, nullptr, nullptr, nullptr},
    {"payload", hit_payload, nullptr, "Raw JSON string — call json.loads() on the Python side.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Without the Py_tp_new entry the type would inherit object's constructor, and Python code could
// make a Hit whose value was never constructed.
PyType_Slot kHitSlots[] = {
    {Py_tp_doc, const_cast<char*>(kHitDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hit_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_getset, kHitGetters},
    {0, nullptr},
};

// The part before the dot becomes __module__ and the rest __name__, which no_constructor puts in
// its message. Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Hit.
PyType_Spec kHitSpec = {"builtins.Hit", sizeof(HitObject), 0, Py_TPFLAGS_DEFAULT, kHitSlots};

// EdgeHit

const char kEdgeHitDoc[] =
    "A resolved edge from a graph query or edge inspection call.\n"
    "\n"
    "Attributes:\n"
    "    from_slug (str or None): slug of the source node.\n"
    "    to_slug (str or None): slug of the target node.\n"
    "    edge_type (str or None): human-readable edge type label.\n"
    "    meta_json (str or None): raw JSON string of edge metadata, or None.";

// The member pointer is a template argument, so each field gets a plain function that fits a
// getter slot and needs no closure.
template <std::optional<std::string> EdgeHitValue::*Field>
PyObject* edge_hit_field(PyObject* self, void*) {
  return read_shared<EdgeHitObject>(self,
                                    [](const EdgeHitValue& v) { return optional_str(v.*Field); });
}

PyObject* edge_hit_repr(PyObject* self) {
  return read_shared<EdgeHitObject>(self, [](const EdgeHitValue& v) {
    // Gives, for example, EdgeHit(from=Some("a"), to=None, type=Some("likes")); meta_json is left
    // out.
    return text_to_str("EdgeHit(from=" + optional_quoted(v.from_slug) +
                       ", to=" + optional_quoted(v.to_slug) +
                       ", type=" + optional_quoted(v.edge_type) + ")");
  });
}

void edge_hit_dealloc(PyObject* self) {
  // Same order as in hit_dealloc: the value goes before its storage.
  as<EdgeHitObject>(self)->value.~EdgeHitValue();
  free_object(self);
}

PyGetSetDef kEdgeHitGetters[] = {
    {"from_slug", edge_hit_field<&EdgeHitValue::from_slug>, nullptr, nullptr, nullptr},
    {"to_slug", edge_hit_field<&EdgeHitValue::to_slug>, nullptr, nullptr, nullptr},
    {"edge_type", edge_hit_field<&EdgeHitValue::edge_type>, nullptr, nullptr, nullptr},
    {"meta_json", edge_hit_field<&EdgeHitValue::meta_json>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEdgeHitSlots[] = {
    {Py_tp_doc, const_cast<char*>(kEdgeHitDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(edge_hit_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(edge_hit_repr)},
    {Py_tp_getset, kEdgeHitGetters},
    {0, nullptr},
};

PyType_Spec kEdgeHitSpec = {"builtins.EdgeHit", sizeof(EdgeHitObject), 0, Py_TPFLAGS_DEFAULT,
                            kEdgeHitSlots};

PyTypeObject* g_hit_type = nullptr;       // made once under the interpreter lock
PyTypeObject* g_edge_hit_type = nullptr;  // likewise

template <typename Object, typename Value>
PyObject* make_object(PyTypeObject* type, const char* class_name, Value&& value) {
  // The type could not be made, and its panic exception is already pending.
  if (type == nullptr) return nullptr;
  PyObject* self = allocate_object(type);
  if (self == nullptr) {
    // Drops the allocator's own exception so that the panic replaces it.
    PyErr_Clear();
    raise_panic(std::string("failed to allocate a ") + class_name + " object");
    return nullptr;
  }
  as<Object>(self)->borrow = 0;
  // Zeroed bytes are not a constructed std::string, so the value is built in place instead of
  // assigned. Moving these strings does not throw, so no half-built object can be left here.
  new (&as<Object>(self)->value) std::decay_t<Value>(std::move(value));
  return self;
}

}  // namespace

PyTypeObject* hit_type() {
  if (g_hit_type == nullptr) g_hit_type = make_heap_type(&kHitSpec, "Hit");
  return g_hit_type;
}

PyTypeObject* edge_hit_type() {
  if (g_edge_hit_type == nullptr) g_edge_hit_type = make_heap_type(&kEdgeHitSpec, "EdgeHit");
  return g_edge_hit_type;
}

PyObject* make_hit(HitValue value) {
  return make_object<HitObject>(hit_type(), "Hit", std::move(value));
}

PyObject* make_edge_hit(EdgeHitValue value) {
  return make_object<EdgeHitObject>(edge_hit_type(), "EdgeHit", std::move(value));
}

}  // namespace quendal::py

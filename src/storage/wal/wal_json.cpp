// The JSON form of log entries. Writing goes straight from the entry's
// fields to text, members in declaration order after "op". Reading drives
// the JSON pull reader member by member: the kind is known only once "op"
// is seen, which may stand anywhere, so members met before it are held as
// their text ranges and read once the object has closed. Values read past
// are scanned with an explicit stack, never by recursion, and nesting is
// bounded at 127 levels everywhere, ignored members included.
#include <array>
#include <cassert>
#include <cmath>
#include <optional>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "storage/wal/wal_format.h"

namespace quendal {
namespace {

constexpr int kEntryMaxDepth = 127;

// ---- The member table of every kind, in kind order.

enum class Slot : uint8_t { Text, Floats, Texts, I64 };

struct Member {
  std::string_view name;
  Slot slot = Slot::Text;
};

// One entry kind's JSON form: its "op" name and its members in order.
struct KindLayout {
  std::string_view op;
  std::array<Member, 5> members;
  size_t count;
};

constexpr Member T(std::string_view name) { return {name, Slot::Text}; }

// Index = the kind's position in the WalEntry variant.
constexpr std::array<KindLayout, 17> kKinds{{
    {"put", {T("slug"), T("payload")}, 2},
    {"remove", {T("slug")}, 1},
    {"link", {T("from"), T("to"), T("edge_type")}, 3},
    {"link_meta", {T("from"), T("to"), T("edge_type"), T("meta")}, 4},
    {"unlink", {T("from"), T("to"), T("edge_type")}, 3},
    {"unlink_where", {T("from"), T("to"), T("edge_type"), T("props")}, 4},
    {"update_edge", {T("from"), T("to"), T("edge_type"), T("props"), T("sets")}, 5},
    {"create_table", {T("collection"), T("schema_json")}, 2},
    {"put_vector", {T("slug"), T("field"), Member{"data", Slot::Floats}}, 3},
    {"create_index", {T("collection"), T("method"), Member{"fields", Slot::Texts}}, 3},
    {"drop_table", {T("collection")}, 1},
    {"drop_index", {T("collection"), T("method"), T("field")}, 3},
    {"alter_table", {T("collection"), T("op_json")}, 2},
    {"update", {T("steps_json"), T("updates_json"), Member{"now_ms", Slot::I64}}, 3},
    {"txn_begin", {}, 0},
    {"txn_end", {}, 0},
    {"unknown", {}, 0},
}};

// The number of kind K, for the switches over kind numbers.
template <template <typename> class K>
constexpr size_t kind_no = wal_kind_index<K<WalOwned>, OwnedWalEntry>();

constexpr size_t kUnknownKind = kind_no<BasicWalUnknown>;
static_assert(std::variant_size_v<OwnedWalEntry> == kKinds.size());
static_assert(kUnknownKind == kKinds.size() - 1);

size_t kind_of_op(std::string_view op) {
  for (size_t i = 0; i < kUnknownKind; ++i)
    if (kKinds[i].op == op) return i;
  return kUnknownKind;
}

// ---- Writing

class JsonOut {
 public:
  JsonOut(std::string& out, size_t kind) : out_(out), layout_(kKinds[kind]) {
    out_.append("{\"op\":");
    json::write_string(layout_.op, out_);
  }
  ~JsonOut() { out_.push_back('}'); }

  JsonOut& text(std::string_view s) {
    name();
    json::write_string(s, out_);
    return *this;
  }
  JsonOut& floats(std::span<const float> data) {
    name();
    out_.push_back('[');
    for (size_t i = 0; i < data.size(); ++i) {
      if (i) out_.push_back(',');
      json::write_f32(data[i], out_);
    }
    out_.push_back(']');
    return *this;
  }
  JsonOut& texts(std::span<const std::string> list) {
    name();
    out_.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      json::write_string(list[i], out_);
    }
    out_.push_back(']');
    return *this;
  }
  JsonOut& i64(int64_t v) {
    name();
    json::write_i64(v, out_);
    return *this;
  }

 private:
  // The next member's name, in declaration order.
  void name() {
    out_.append(",\"");
    out_.append(layout_.members[next_++].name);
    out_.append("\":");
  }

  std::string& out_;
  const KindLayout& layout_;
  size_t next_ = 0;
};

struct JsonEncoder {
  std::string& out;
  template <typename K>
  JsonOut open() { return JsonOut(out, wal_kind_index<K, WalEntry>()); }

  void operator()(const WalPut& e) { open<WalPut>().text(e.slug).text(e.payload); }
  void operator()(const WalRemove& e) { open<WalRemove>().text(e.slug); }
  void operator()(const WalLink& e) { open<WalLink>().text(e.from).text(e.to).text(e.edge_type); }
  void operator()(const WalLinkMeta& e) {
    open<WalLinkMeta>().text(e.from).text(e.to).text(e.edge_type).text(e.meta);
  }
  void operator()(const WalUnlink& e) { open<WalUnlink>().text(e.from).text(e.to).text(e.edge_type); }
  void operator()(const WalUnlinkWhere& e) {
    open<WalUnlinkWhere>().text(e.from).text(e.to).text(e.edge_type).text(e.props);
  }
  void operator()(const WalUpdateEdge& e) {
    open<WalUpdateEdge>().text(e.from).text(e.to).text(e.edge_type).text(e.props).text(e.sets);
  }
  void operator()(const WalCreateTable& e) { open<WalCreateTable>().text(e.collection).text(e.schema_json); }
  void operator()(const WalPutVector& e) { open<WalPutVector>().text(e.slug).text(e.field).floats(e.data); }
  void operator()(const WalCreateIndex& e) {
    open<WalCreateIndex>().text(e.collection).text(e.method).texts(e.fields);
  }
  void operator()(const WalDropTable& e) { open<WalDropTable>().text(e.collection); }
  void operator()(const WalDropIndex& e) {
    open<WalDropIndex>().text(e.collection).text(e.method).text(e.field);
  }
  void operator()(const WalAlterTable& e) { open<WalAlterTable>().text(e.collection).text(e.op_json); }
  void operator()(const WalUpdate& e) {
    open<WalUpdate>().text(e.steps_json).text(e.updates_json).i64(e.now_ms);
  }
  void operator()(const WalTxnBegin&) { open<WalTxnBegin>(); }
  void operator()(const WalTxnEnd&) { open<WalTxnEnd>(); }
  void operator()(const WalUnknown&) { open<WalUnknown>(); }
};

// ---- Reading

// The member values of one entry as they are read, by member position.
struct Values {
  std::array<std::string, 5> text;
  std::vector<float> floats;
  std::vector<std::string> texts;
  int64_t i64 = 0;
  uint32_t seen = 0;
};

// Reads past one value of any kind with an explicit stack of open
// containers.
Status skip_value(json::Reader& r) {
  std::vector<char> open;
  std::string scratch;
  bool first = false;
  for (;;) {
    // A value.
    int c = r.peek();
    if (c == '[' || c == '{') {
      QD_TRY(r.enter());
      r.bump();
      open.push_back(static_cast<char>(c));
      first = true;
    } else if (c == '"') {
      QD_TRY(r.string_into(scratch));
      first = false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      QD_TRY(r.literal());
      first = false;
    } else {
      QD_TRY(r.number());
      first = false;
    }
    // Up to the next value, closing the containers that end here.
    for (;;) {
      if (open.empty()) return {};
      if (open.back() == '[') {
        QD_ASSIGN_OR_RETURN(bool more, r.next_element(first));
        if (more) break;
      } else {
        QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
        if (more) {
          QD_TRY(r.member_name());
          break;
        }
      }
      r.leave();
      open.pop_back();
      first = false;
    }
  }
}

Status read_text(json::Reader& r, std::string& out) {
  if (r.peek() != '"') return r.peek_error("invalid type: expected a string");
  return r.string_into(out);
}

Status read_i64(json::Reader& r, int64_t& out) {
  int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.peek_error("invalid type: expected i64");
  QD_ASSIGN_OR_RETURN(json::Value v, r.number());
  std::optional<int64_t> i = v.is_integer() ? v.as_i64() : std::nullopt;
  if (!i) return r.error("invalid value: expected i64");
  out = *i;
  return {};
}

template <typename F>
Status read_array(json::Reader& r, F&& element) {
  if (r.peek() != '[') return r.peek_error("invalid type: expected a sequence");
  QD_TRY(r.enter());
  r.bump();
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(first));
    if (!more) break;
    QD_TRY(element());
  }
  r.leave();
  return {};
}

Status read_floats(json::Reader& r, std::vector<float>& out) {
  out.clear();
  return read_array(r, [&]() -> Status {
    int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) return r.peek_error("invalid type: expected f32");
    QD_ASSIGN_OR_RETURN(json::Value v, r.number());
    // Beyond the 32-bit range the nearest float is an infinity.
    out.push_back(static_cast<float>(*v.as_f64()));
    return {};
  });
}

Status read_texts(json::Reader& r, std::vector<std::string>& out) {
  out.clear();
  return read_array(r, [&]() -> Status {
    out.emplace_back();
    return read_text(r, out.back());
  });
}

Status read_slot(json::Reader& r, Slot slot, Values& v, size_t i) {
  switch (slot) {
    case Slot::Text: return read_text(r, v.text[i]);
    case Slot::Floats: return read_floats(r, v.floats);
    case Slot::Texts: return read_texts(r, v.texts);
    case Slot::I64: return read_i64(r, v.i64);
  }
  return {};
}

// Member `name` of the kind: its position, or none for a name to ignore.
std::optional<size_t> member_index(const KindLayout& layout, std::string_view name) {
  for (size_t i = 0; i < layout.count; ++i)
    if (layout.members[i].name == name) return i;
  return std::nullopt;
}

Status read_member(json::Reader& r, const KindLayout& layout, std::string_view name, Values& v) {
  std::optional<size_t> i = member_index(layout, name);
  if (!i) return skip_value(r);
  if (v.seen & (1u << *i)) return r.error("duplicate field `" + std::string(name) + "`");
  v.seen |= 1u << *i;
  return read_slot(r, layout.members[*i].slot, v, *i);
}

// One arm per kind: a switch over a number does not name a missing kind,
// so the count is checked here.
static_assert(std::variant_size_v<OwnedWalEntry> == 17, "build() has an arm for each kind");

OwnedWalEntry build(size_t kind, Values& v) {
  auto& t = v.text;
  switch (kind) {
    case kind_no<BasicWalPut>: return BasicWalPut<WalOwned>{std::move(t[0]), std::move(t[1])};
    case kind_no<BasicWalRemove>: return BasicWalRemove<WalOwned>{std::move(t[0])};
    case kind_no<BasicWalLink>: return BasicWalLink<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(t[2])};
    case kind_no<BasicWalLinkMeta>:
      return BasicWalLinkMeta<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])};
    case kind_no<BasicWalUnlink>: return BasicWalUnlink<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(t[2])};
    case kind_no<BasicWalUnlinkWhere>:
      return BasicWalUnlinkWhere<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(t[2]),
                                           std::move(t[3])};
    case kind_no<BasicWalUpdateEdge>:
      return BasicWalUpdateEdge<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(t[2]),
                                          std::move(t[3]), std::move(t[4])};
    case kind_no<BasicWalCreateTable>: return BasicWalCreateTable<WalOwned>{std::move(t[0]), std::move(t[1])};
    case kind_no<BasicWalPutVector>: return BasicWalPutVector<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(v.floats)};
    case kind_no<BasicWalCreateIndex>: return BasicWalCreateIndex<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(v.texts)};
    case kind_no<BasicWalDropTable>: return BasicWalDropTable<WalOwned>{std::move(t[0])};
    case kind_no<BasicWalDropIndex>: return BasicWalDropIndex<WalOwned>{std::move(t[0]), std::move(t[1]), std::move(t[2])};
    case kind_no<BasicWalAlterTable>: return BasicWalAlterTable<WalOwned>{std::move(t[0]), std::move(t[1])};
    case kind_no<BasicWalUpdate>: return BasicWalUpdate<WalOwned>{std::move(t[0]), std::move(t[1]), v.i64};
    case kind_no<BasicWalTxnBegin>: return BasicWalTxnBegin<WalOwned>{};
    case kind_no<BasicWalTxnEnd>: return BasicWalTxnEnd<WalOwned>{};
    case kind_no<BasicWalUnknown>: return BasicWalUnknown<WalOwned>{};
  }
  assert(false && "a kind index outside the table");
  return BasicWalUnknown<WalOwned>{};
}

// A member held until "op" names the kind: its name and its value's range.
struct Held {
  std::string name;
  size_t begin, end;
};

Result<size_t> read_op(json::Reader& r) {
  std::string op;
  QD_TRY(read_text(r, op));
  return kind_of_op(op);
}

Result<OwnedWalEntry> read_object(json::Reader& r, std::string_view payload) {
  QD_TRY(r.enter());
  r.bump();
  std::optional<size_t> kind;
  std::vector<Held> held;
  Values v;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(std::string name, r.member_name());
    if (name == "op") {
      if (kind) return r.error("duplicate field `op`");
      QD_ASSIGN_OR_RETURN(kind, read_op(r));
    } else if (kind) {
      // The writer puts "op" first: its members are read in one pass.
      QD_TRY(read_member(r, kKinds[*kind], name, v));
    } else {
      r.peek();
      const size_t begin = r.position();
      QD_TRY(skip_value(r));
      held.push_back({std::move(name), begin, r.position()});
    }
  }
  r.leave();
  if (!kind) return r.error("missing field `op`");
  for (const Held& h : held) {
    json::Reader sub(payload.substr(h.begin, h.end - h.begin), kEntryMaxDepth - 1);
    QD_TRY(read_member(sub, kKinds[*kind], h.name, v));
  }
  // Held members come before the ones after "op"; a name met twice is
  // refused in either order.
  const KindLayout& layout = kKinds[*kind];
  for (size_t i = 0; i < layout.count; ++i)
    if (!(v.seen & (1u << i))) return r.error("missing field `" + std::string(layout.members[i].name) + "`");
  return build(*kind, v);
}

Result<OwnedWalEntry> read_array_form(json::Reader& r) {
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool any, r.next_element(true));
  if (!any) return r.error("invalid length 0, expected an op");
  QD_ASSIGN_OR_RETURN(size_t kind, read_op(r));
  const KindLayout& layout = kKinds[kind];
  Values v;
  for (size_t i = 0; i < layout.count; ++i) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(false));
    if (!more) return r.error("invalid length " + std::to_string(i + 1));
    QD_TRY(read_slot(r, layout.members[i].slot, v, i));
  }
  QD_ASSIGN_OR_RETURN(bool extra, r.next_element(false));
  if (extra) return r.error("trailing elements");
  r.leave();
  return build(kind, v);
}

}  // namespace

void encode_json_entry(const WalEntry& entry, std::string& out) {
  std::visit(JsonEncoder{out}, entry);
}

Result<OwnedWalEntry> decode_json_entry(std::string_view payload) {
  json::Reader r(payload, kEntryMaxDepth);
  int c = r.peek();
  Result<OwnedWalEntry> entry = c == '{'   ? read_object(r, payload)
                                : c == '[' ? read_array_form(r)
                                           : Result<OwnedWalEntry>(r.peek_error("expected an object"));
  if (!entry.ok()) return entry;
  QD_TRY(r.finish());
  return entry;
}

}  // namespace quendal

// Writers and readers of the schema records' JSON form.
#include "schema/schema_json.h"

#include <array>
#include <variant>

#include "common/json_fields.h"
#include "common/json_writer.h"

namespace quendal::schema {

using json::Reader;
using namespace json_fields;

namespace {

// Converts table schemas, with their fields, indexes and expressions, and ALTER TABLE operations
// to compact JSON and back. The writers append to one string, each calling the writer of the part
// inside it. The readers move one shared Reader forward, pass the first error up and leave the
// Reader behind the value they took. Names are looked up in the tables below and the position
// found is cast to an enum, so a table and its enum must keep the same order. An operation given
// as an object is scanned twice, since its tag may follow its fields.
constexpr std::array<std::string_view, kFieldTypeCount> kTypeNames = {
    "Text", "Integer", "Real", "Bool", "Timestamptz", "Geo", "Vector", "Json"};

// Each member list comes with its positions named, in the same order, for
// the readers' switches.
enum class SchemaMember : size_t { Collection, Fields, Indexes };
constexpr std::array<std::string_view, 3> kSchemaMembers = {"collection", "fields", "indexes"};

enum class FieldMember : size_t {
  Name, Ty, IsPrimaryKey, IsTimestamptz, DefaultNow, DefaultUuid4, DefaultUuid5, Generated,
};
constexpr std::array<std::string_view, 8> kFieldMembers = {
    "name",        "ty",           "is_primary_key", "is_timestamptz",
    "default_now", "default_uuid4", "default_uuid5",  "generated"};

enum class HintMember : size_t { Hash, Range, Fulltext, Bm25, Spatial, Vector, Search, BuildVersions };
constexpr std::array<std::string_view, 8> kHintMembers = {
    "hash", "range", "fulltext", "bm25", "spatial", "vector", "search", "build_versions"};

// The variants of GenExpr, in the order of `GenExpr::Kind`.
enum class GenName : int { Field, Lit, Concat, ConcatWs, Lower, Upper, Coalesce };
constexpr std::array<std::string_view, 7> kGenNames = {
    "Field", "Lit", "Concat", "ConcatWs", "Lower", "Upper", "Coalesce"};
// Checks the count only. Two names swapped in the table would still compile, and one kind would
// then be read as the other.
static_assert(std::variant_size_v<GenExpr::Kind> == kGenNames.size());

enum class OpName : int { AddColumn, DropColumn, RenameColumn, RenameTable, AlterColumnType };
constexpr std::array<std::string_view, 5> kOpNames = {
    "add_column", "drop_column", "rename_column", "rename_table", "alter_column_type"};
// Used only in the length message of the array form; the tags that are read come from kOpNames.
constexpr std::array<std::string_view, 5> kOpVariants = {
    "AddColumn", "DropColumn", "RenameColumn", "RenameTable", "AlterColumnType"};

// The fields of the operations, and which of them (by position in
// kOpFields, -1 for none) each variant has, in declaration order.
enum class OpField : int { Def, Name, IfExists, OldName, NewName, Ty };
constexpr std::array<std::string_view, 6> kOpFields = {"def",      "name",     "if_exists",
                                                       "old_name", "new_name", "ty"};
// Rows follow OpName. Row 1, {1, 2}, gives drop_column the fields `name` and `if_exists`. Only the
// second slot may be -1, which op_field_count relies on.
constexpr std::array<std::array<int, 2>, 5> kOpFieldsOf = {{{0, -1}, {1, 2}, {3, 4}, {4, -1}, {1, 5}}};

// ---- Writing

void write_bool_member(std::string_view name_colon, bool b, std::string& out) {
  // The caller's text brings its own comma, quotes and colon, so this helper need not know whether
  // the member is the first.
  out.append(name_colon);
  out.append(b ? "true" : "false");
}

void write_string_list(const std::vector<std::string>& list, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(list[i], out);
  }
  out.push_back(']');
}

void write_gen_list(const std::vector<GenExpr>& parts, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize_gen_expr(parts[i], out);
  }
  out.push_back(']');
}

// One arm per variant: the variant's name and its payload.
struct GenWriter {
  std::string& out;

  void operator()(const gen::Field& e) const { text("{\"Field\":", e.name); }
  void operator()(const gen::Lit& e) const { text("{\"Lit\":", e.text); }
  void operator()(const gen::Concat& e) const { list("{\"Concat\":", e.parts); }
  void operator()(const gen::ConcatWs& e) const {
    // The only payload with two parts, so they go into an array: separator "-" over Field a and
    // Lit b gives {"ConcatWs":["-",[{"Field":"a"},{"Lit":"b"}]]}.
    out.append("{\"ConcatWs\":[");
    json::write_string(e.separator, out);
    out.push_back(',');
    write_gen_list(e.parts, out);
    out.append("]}");
  }
  void operator()(const gen::Lower& e) const { operand("{\"Lower\":", *e.operand); }
  void operator()(const gen::Upper& e) const { operand("{\"Upper\":", *e.operand); }
  void operator()(const gen::Coalesce& e) const { list("{\"Coalesce\":", e.parts); }

  void text(std::string_view open, const std::string& s) const {
    out.append(open);
    json::write_string(s, out);
    out.push_back('}');
  }
  void list(std::string_view open, const std::vector<GenExpr>& parts) const {
    out.append(open);
    write_gen_list(parts, out);
    out.push_back('}');
  }
  // Goes back through serialize_gen_expr, which visits the inner node with a new writer on the
  // same string: Lower over Field a gives {"Lower":{"Field":"a"}}.
  void operand(std::string_view open, const GenExpr& inner) const {
    out.append(open);
    serialize_gen_expr(inner, out);
    out.push_back('}');
  }
};

// Starts with a comma, so it can only follow another member. The type name is written without
// escaping and must not need any.
void write_type_member(FieldType ty, std::string& out) {
  out.append(",\"ty\":\"");
  out.append(field_type_name(ty));
  out.push_back('"');
}

// One arm per operation: "op" first, then the fields in declaration order.
struct OpWriter {
  std::string& out;

  // Leaves the object open, as the other arms do; alter_op_to_json adds the one closing brace
  // after the visit. The brace that ends `def` comes from serialize_field_def.
  void operator()(const alter::AddColumn& op) const {
    out.append("{\"op\":\"add_column\",\"def\":");
    serialize_field_def(op.def, out);
  }
  void operator()(const alter::DropColumn& op) const {
    out.append("{\"op\":\"drop_column\",\"name\":");
    json::write_string(op.name, out);
    write_bool_member(",\"if_exists\":", op.if_exists, out);
  }
  void operator()(const alter::RenameColumn& op) const {
    out.append("{\"op\":\"rename_column\",\"old_name\":");
    json::write_string(op.old_name, out);
    out.append(",\"new_name\":");
    json::write_string(op.new_name, out);
  }
  void operator()(const alter::RenameTable& op) const {
    out.append("{\"op\":\"rename_table\",\"new_name\":");
    json::write_string(op.new_name, out);
  }
  void operator()(const alter::AlterColumnType& op) const {
    out.append("{\"op\":\"alter_column_type\",\"name\":");
    json::write_string(op.name, out);
    write_type_member(op.ty, out);
  }
};

// ---- Reading

Status read_string_list(Reader& r, std::vector<std::string>& out) {
  return read_sequence(r, [&]() -> Status {
    // The element is added first and filled in place. After an error a partly read last element
    // stays in the list, so the caller has to discard the whole record.
    out.emplace_back();
    return read_string_into(r, out.back());
  });
}

Status read_search_list(Reader& r, std::vector<std::vector<std::string>>& out) {
  return read_sequence(r, [&]() -> Status {
    out.emplace_back();
    return read_string_list(r, out.back());
  });
}

// Values 0 to 2^32 - 1, never through a float; a repeated key keeps the
// later value.
Status read_build_versions(Reader& r, std::map<std::string, uint32_t, std::less<>>& out) {
  return read_map(r, [&](std::string_view name) -> Status {
    // Takes an own copy of the name before the reader moves on to the value, so the key does not
    // depend on the view.
    std::string key(name);
    // The 32-bit limit is what makes the narrowing cast below lossless.
    QD_ASSIGN_OR_RETURN(uint64_t version, read_unsigned_exact(r, 32, "u32"));
    out.insert_or_assign(std::move(key), static_cast<uint32_t>(version));
    return {};
  });
}

Status read_index_member(Reader& r, size_t i, IndexHint& h) {
  switch (static_cast<HintMember>(i)) {
    case HintMember::Hash: return read_string_list(r, h.hash);
    case HintMember::Range: return read_string_list(r, h.range);
    case HintMember::Fulltext: return read_string_list(r, h.fulltext);
    case HintMember::Bm25: return read_string_list(r, h.bm25);
    case HintMember::Spatial: return read_string_list(r, h.spatial);
    case HintMember::Vector: return read_string_list(r, h.vector);
    case HintMember::Search: return read_search_list(r, h.search);
    case HintMember::BuildVersions: return read_build_versions(r, h.build_versions);
  }
  // Each enumerator returns from the switch, so only a position outside kHintMembers gets here.
  return {};
}

// null, or a GenExpr.
Status read_generated(Reader& r, std::optional<GenExpr>& out) {
  // One character decides: an expression starts with a quote or a brace, never with n. On null
  // `out` is left as it was.
  if (r.peek() == 'n') {
    QD_TRY(r.literal());
    return {};
  }
  QD_ASSIGN_OR_RETURN(out, deserialize_gen_expr(r));
  return {};
}

// null, or an array of exactly two strings: namespace, then name.
Status read_uuid5(Reader& r, std::optional<std::pair<std::string, std::string>>& out) {
  if (r.peek() == 'n') {
    QD_TRY(r.literal());
    return {};
  }
  // Filled aside and moved over only when both strings were read, so an error leaves no half pair
  // in `out`.
  std::pair<std::string, std::string> pair;
  QD_TRY(read_pair(r, [&](size_t i) -> Status {
    return read_string_into(r, i == 0 ? pair.first : pair.second);
  }));
  out = std::move(pair);
  return {};
}

Status read_field_member(Reader& r, size_t i, Source source, FieldDef& f) {
  switch (static_cast<FieldMember>(i)) {
    case FieldMember::Name: return read_string_into(r, f.name);
    case FieldMember::Ty: {
      // The one member whose accepted spelling depends on `source`; the other cases ignore it.
      QD_ASSIGN_OR_RETURN(f.ty, deserialize_field_type(r, source));
      return {};
    }
    case FieldMember::IsPrimaryKey: return read_bool_into(r, f.is_primary_key);
    case FieldMember::IsTimestamptz: return read_bool_into(r, f.is_timestamptz);
    case FieldMember::DefaultNow: return read_bool_into(r, f.default_now);
    case FieldMember::DefaultUuid4: return read_bool_into(r, f.default_uuid4);
    case FieldMember::DefaultUuid5: return read_uuid5(r, f.default_uuid5);
    case FieldMember::Generated: return read_generated(r, f.generated);
  }
  return {};
}

Status read_field_def(Reader& r, Source source, FieldDef& f) {
  // The 5 counts positions in kFieldMembers, where it is `default_uuid4`. A member inserted before
  // that one shifts the boundary, and both numbers have to follow.
  const RecordShape shape{"struct FieldDef", kFieldMembers, fields_from(5), fields_from(5),
                          source == Source::Buffered};
  return read_record(r, shape, [&](size_t i) { return read_field_member(r, i, source, f); });
}

// A list of GenExpr.
Status read_gen_list(Reader& r, std::vector<GenExpr>& out) {
  return read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(GenExpr e, deserialize_gen_expr(r));
    out.push_back(std::move(e));
    return {};
  });
}

// The payload of the variant `index`, with the reader on it.
Result<GenExpr> read_gen_payload(Reader& r, int index) {
  // `index` is a position in kGenNames that the caller has already checked. The caller also takes
  // the colon before the payload and the closing brace after it, so each case reads just the
  // value.
  switch (static_cast<GenName>(index)) {
    case GenName::Field: {
      gen::Field e;
      QD_TRY(read_string_into(r, e.name));
      return GenExpr{std::move(e)};
    }
    case GenName::Lit: {
      gen::Lit e;
      QD_TRY(read_string_into(r, e.text));
      return GenExpr{std::move(e)};
    }
    case GenName::Concat: {
      gen::Concat e;
      QD_TRY(read_gen_list(r, e.parts));
      return GenExpr{std::move(e)};
    }
    case GenName::ConcatWs: {  // [separator, [parts...]]
      gen::ConcatWs e;
      QD_TRY(read_fixed_array(r, 2, "tuple variant GenExpr::ConcatWs", true, [&](size_t i) {
        return i == 0 ? read_string_into(r, e.separator) : read_gen_list(r, e.parts);
      }));
      return GenExpr{std::move(e)};
    }
    case GenName::Lower: {
      // The operand is a complete expression of its own, so this recurses into
      // deserialize_gen_expr; the result is moved into the Operand, which spares a deep copy of
      // the subtree.
      QD_ASSIGN_OR_RETURN(GenExpr inner, deserialize_gen_expr(r));
      return GenExpr{gen::Lower{gen::Operand(std::move(inner))}};
    }
    case GenName::Upper: {
      QD_ASSIGN_OR_RETURN(GenExpr inner, deserialize_gen_expr(r));
      return GenExpr{gen::Upper{gen::Operand(std::move(inner))}};
    }
    case GenName::Coalesce: {
      gen::Coalesce e;
      QD_TRY(read_gen_list(r, e.parts));
      return GenExpr{std::move(e)};
    }
  }
  // Reached only for an index that matches no enumerator.
  return r.error("unknown generated expression kind");
}

// The fields an operation may carry, read from their buffered values.
struct OpFields {
  // The fields of all five operations side by side. An operation fills one or two of them and the
  // others keep their defaults.
  FieldDef def;
  std::string name;
  bool if_exists = false;
  std::string old_name;
  std::string new_name;
  FieldType ty = FieldType::Text;
};

Status read_op_field(Reader& r, int field, OpFields& out) {
  switch (static_cast<OpField>(field)) {
    case OpField::Def: {
      // Always read as buffered, for the object form and the array form alike, so a type inside
      // `def` may also be spelled {"Text":{}}.
      QD_ASSIGN_OR_RETURN(out.def, deserialize_field_def(r, Source::Buffered));
      return {};
    }
    case OpField::Name: return read_string_into(r, out.name);
    case OpField::IfExists: return read_bool_into(r, out.if_exists);
    case OpField::OldName: return read_string_into(r, out.old_name);
    case OpField::NewName: return read_string_into(r, out.new_name);
    case OpField::Ty: {
      QD_ASSIGN_OR_RETURN(out.ty, deserialize_field_type(r, Source::Buffered));
      return {};
    }
  }
  return {};
}

// Takes from `f` just the fields the operation has. The last operation is built after the switch
// so that every path returns a value; an `op` outside the enum would end there too, so callers
// pass only positions that find_name found.
AlterTableOp make_op(int op, OpFields&& f) {
  switch (static_cast<OpName>(op)) {
    case OpName::AddColumn: return AlterTableOp{alter::AddColumn{std::move(f.def)}};
    case OpName::DropColumn: return AlterTableOp{alter::DropColumn{std::move(f.name), f.if_exists}};
    case OpName::RenameColumn: return AlterTableOp{alter::RenameColumn{std::move(f.old_name), std::move(f.new_name)}};
    case OpName::RenameTable: return AlterTableOp{alter::RenameTable{std::move(f.new_name)}};
    case OpName::AlterColumnType: break;
  }
  return AlterTableOp{alter::AlterColumnType{std::move(f.name), f.ty}};
}

// A -1 in the second slot means a single field: 1 for rename_table, 2 for drop_column.
size_t op_field_count(int op) { return kOpFieldsOf[static_cast<size_t>(op)][1] < 0 ? 1 : 2; }

// The operation name as a string value.
Result<int> read_op_name(Reader& r) {
  if (r.peek() != '"') return wrong_kind(r, "variant identifier");
  // The view returned by read_name may point into `scratch`, so both stay local and only the
  // position is returned.
  std::string scratch;
  QD_ASSIGN_OR_RETURN(std::string_view tag, read_name(r, scratch));
  int op = find_name(kOpNames, tag);
  if (op < 0) return unknown_variant(r, tag, kOpNames);
  return op;
}

// A member of an operation object whose value is read once "op" is known.
struct HeldField {
  // Position in kOpFields, never -1: names not found there are not held.
  int field;
  // Where the value begins in the text, for the second reader to seek to.
  size_t start;
};

// The fields of operation `op` among the held members, in document order.
Result<AlterTableOp> read_held_fields(const Reader& outer, int op,
                                      const std::vector<HeldField>& held) {
  // A second reader over the same text, which jumps between the saved positions. The values lie
  // inside the operation's object, which this reader never enters, so its depth limit is one lower
  // to make up for that level.
  Reader r(outer.text(), json::kDefaultMaxDepth - 1);
  OpFields fields;
  const auto& wanted = kOpFieldsOf[static_cast<size_t>(op)];
  bool seen[2] = {false, false};
  for (const HeldField& h : held) {
    // For drop_column `wanted` is {1, 2}: a held `name` (1) gets slot 0, `if_exists` (2) slot 1,
    // and `ty` (5) gets -1 and is passed over. With a one-field operation wanted[1] is -1, which
    // no held field equals.
    const int slot = h.field == wanted[0] ? 0 : h.field == wanted[1] ? 1 : -1;
    if (slot < 0) continue;
    r.seek(h.start);
    // Tested after the seek, so the error is raised at the repeated value. Only fields of this
    // operation count: a repeated field that belongs to another one was passed over above.
    if (seen[slot])
      return r.peek_error("duplicate field `" + std::string(kOpFields[static_cast<size_t>(h.field)]) + "`");
    seen[slot] = true;
    QD_TRY(read_op_field(r, h.field, fields));
  }
  // Runs in declaration order, so with two fields missing the first one is named. The error goes
  // through `outer`, since the place of `r` depends on which value it read last.
  for (size_t slot = 0; slot < op_field_count(op); ++slot)
    if (!seen[slot])
      return outer.error("missing field `" + std::string(kOpFields[static_cast<size_t>(wanted[slot])]) + "`");
  return make_op(op, std::move(fields));
}

Result<AlterTableOp> read_op_object(Reader& r) {
  QD_TRY(r.enter());
  r.bump();
  // -1 until the tag is read, which also serves to detect a second `op` and a missing one.
  int op = -1;
  // Values are held by position because their meaning depends on the tag, which may come later, as
  // in {"name":"a","op":"drop_column","if_exists":true}.
  std::vector<HeldField> held;
  std::string scratch;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    if (name == "op") {
      if (op >= 0) return r.error("duplicate field `op`");
      QD_TRY(expect_colon(r));
      QD_ASSIGN_OR_RETURN(op, read_op_name(r));
      // Still runs the loop's step, so `first` turns false here as well.
      continue;
    }
    // Looked up before the reader moves on, as `name` is only a view. An unknown name gives -1;
    // its value is skipped below without an error.
    const int field = find_name(kOpFields, name);
    QD_TRY(expect_colon(r));
    // The character itself is not needed; the call comes first so that the position saved next is
    // the start of the value.
    r.peek();
    if (field >= 0) held.push_back(HeldField{field, r.position()});
    QD_TRY(r.skip_value());
  }
  r.leave();
  // Can only be decided after the last member, since the tag may stand anywhere in the object.
  if (op < 0) return r.error("missing field `op`");
  return read_held_fields(r, op, held);
}

// ["drop_column", "source", false]: the name, then the fields in order.
Result<AlterTableOp> read_op_array(Reader& r) {
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool more, r.next_element(true));
  if (!more) return r.invalid_length(0, "internally tagged enum AlterTableOp");
  QD_ASSIGN_OR_RETURN(int op, read_op_name(r));
  const size_t n = op_field_count(op);
  const std::string expected = with_elements(
      "struct variant AlterTableOp::" + std::string(kOpVariants[static_cast<size_t>(op)]), n);
  OpFields fields;
  // Fields are told apart by place alone. The count in the error leaves out the tag:
  // ["drop_column","a"] stops at i = 1. As `i` stays below `n`, the -1 filler in kOpFieldsOf is
  // never passed on.
  for (size_t i = 0; i < n; ++i) {
    QD_ASSIGN_OR_RETURN(bool item, r.next_element(false));
    if (!item) return r.invalid_length(i, expected);
    QD_TRY(read_op_field(r, kOpFieldsOf[static_cast<size_t>(op)][i], fields));
  }
  // Looks for one element beyond the last field, so a longer array is refused and its surplus is
  // not ignored.
  QD_ASSIGN_OR_RETURN(bool extra, r.next_element(false));
  if (extra) return overlong_array(r, n, n);
  r.leave();
  return make_op(op, std::move(fields));
}

}  // namespace

// ---- Writing

void serialize_table_schema(const TableSchema& schema, std::string& out) {
  out.append("{\"collection\":");
  json::write_string(schema.collection, out);
  out.append(",\"fields\":[");
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize_field_def(schema.fields[i], out);
  }
  out.append("],\"indexes\":");
  serialize_index_hint(schema.indexes, out);
  out.push_back('}');
}

void serialize_field_def(const FieldDef& f, std::string& out) {
  out.append("{\"name\":");
  json::write_string(f.name, out);
  write_type_member(f.ty, out);
  write_bool_member(",\"is_primary_key\":", f.is_primary_key, out);
  write_bool_member(",\"is_timestamptz\":", f.is_timestamptz, out);
  write_bool_member(",\"default_now\":", f.default_now, out);
  write_bool_member(",\"default_uuid4\":", f.default_uuid4, out);
  out.append(",\"default_uuid5\":");
  // An absent pair is written as null and not left out, and so is an absent expression below.
  // read_uuid5 and read_generated take that null back.
  if (f.default_uuid5) {
    out.push_back('[');
    json::write_string(f.default_uuid5->first, out);
    out.push_back(',');
    json::write_string(f.default_uuid5->second, out);
    out.push_back(']');
  } else {
    out.append("null");
  }
  out.append(",\"generated\":");
  if (f.generated) serialize_gen_expr(*f.generated, out);
  else out.append("null");
  out.push_back('}');
}

void serialize_index_hint(const IndexHint& h, std::string& out) {
  out.append("{\"hash\":");
  write_string_list(h.hash, out);
  out.append(",\"range\":");
  write_string_list(h.range, out);
  out.append(",\"fulltext\":");
  write_string_list(h.fulltext, out);
  out.append(",\"bm25\":");
  write_string_list(h.bm25, out);
  out.append(",\"spatial\":");
  write_string_list(h.spatial, out);
  // The five lists above are written even when empty, while the three members from here on are
  // left out. The record from new_index_hint becomes
  // {"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}.
  if (!h.vector.empty()) {
    out.append(",\"vector\":");
    write_string_list(h.vector, out);
  }
  if (!h.search.empty()) {
    out.append(",\"search\":[");
    for (size_t i = 0; i < h.search.size(); ++i) {
      if (i > 0) out.push_back(',');
      write_string_list(h.search[i], out);
    }
    out.push_back(']');
  }
  if (!h.build_versions.empty()) {
    out.append(",\"build_versions\":{");
    bool first = true;
    // The map iterates in key order, so equal records give equal text whatever the order of
    // insertion.
    for (const auto& [key, version] : h.build_versions) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(key, out);
      out.push_back(':');
      json::write_u64(version, out);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void serialize_gen_expr(const GenExpr& expr, std::string& out) {
  std::visit(GenWriter{out}, expr.kind);
}

std::string table_schema_to_json(const TableSchema& schema) {
  std::string out;
  serialize_table_schema(schema, out);
  return out;
}

std::string alter_op_to_json(const AlterTableOp& op) {
  std::string out;
  std::visit(OpWriter{out}, op.kind);
  out.push_back('}');
  return out;
}

// ---- Reading

Result<TableSchema> table_schema_from_json(std::string_view text) {
  Reader r(text);
  QD_ASSIGN_OR_RETURN(TableSchema schema, read_table_schema(r));
  // The check for the end of the text belongs here and not in read_table_schema, which also reads
  // list elements, where more text follows.
  QD_TRY(r.finish());
  return schema;
}

Result<TableSchema> read_table_schema(Reader& r) {
  TableSchema schema;
  QD_TRY(read_record(r, "struct TableSchema", kSchemaMembers, [&](size_t i) -> Status {
    switch (static_cast<SchemaMember>(i)) {
      case SchemaMember::Collection: return read_string_into(r, schema.collection);
      case SchemaMember::Fields: {
        // The fields are read straight from the schema's text, so the wider type spelling for
        // buffered values is not accepted here.
        QD_ASSIGN_OR_RETURN(schema.fields, deserialize_field_def_slice(r, Source::Text));
        return {};
      }
      case SchemaMember::Indexes: {
        QD_ASSIGN_OR_RETURN(schema.indexes, deserialize_index_hint(r));
        return {};
      }
    }
    return {};
  }));
  return schema;
}

Result<std::optional<std::vector<TableSchema>>> deserialize_table_schema_slice(Reader& r) {
  if (r.peek() == 'n') {
    // null gives an empty optional, while [] gives an optional holding an empty list, so the
    // caller can tell the two apart.
    QD_TRY(r.literal());
    return std::optional<std::vector<TableSchema>>();
  }
  std::vector<TableSchema> schemas;
  QD_TRY(read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(TableSchema schema, read_table_schema(r));
    schemas.push_back(std::move(schema));
    return {};
  }));
  return std::optional<std::vector<TableSchema>>(std::move(schemas));
}

Result<std::vector<FieldDef>> deserialize_field_def_slice(Reader& r, Source source) {
  // The reference from emplace_back is used only while its own element is read, before the next
  // one can make the vector grow and move its elements.
  std::vector<FieldDef> fields;
  // Each field is read in place, at the end of the list.
  QD_TRY(read_sequence(r, [&]() { return read_field_def(r, source, fields.emplace_back()); }));
  return fields;
}

Result<FieldDef> deserialize_field_def(Reader& r, Source source) {
  FieldDef f;
  QD_TRY(read_field_def(r, source, f));
  return f;
}

Result<FieldType> deserialize_field_type(Reader& r, Source source) {
  const int c = r.peek();
  std::string scratch;
  if (c == '"') {
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    const int i = find_name(kTypeNames, name);
    if (i < 0) return unknown_variant(r, name, kTypeNames);
    // The position in kTypeNames becomes the enum value directly, so that table has to follow the
    // order of FieldType.
    return static_cast<FieldType>(i);
  }
  if (c != '{') return wrong_kind(r, "enum FieldType");
  // {"Text":null}, and from a buffered value also {"Text":{}}.
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool more, r.next_member(true));
  if (!more) return r.error("expected a variant name as the only member");
  QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
  const int i = find_name(kTypeNames, name);
  if (i < 0) return unknown_variant(r, name, kTypeNames);
  QD_TRY(expect_colon(r));
  if (r.peek() == 'n') {
    QD_TRY(r.literal());
  } else if (source == Source::Buffered && r.peek() == '{') {
    // The inner braces get their own enter and leave, so the depth is back at the outer object's
    // level before that object is closed.
    QD_TRY(r.enter());
    r.bump();
    QD_ASSIGN_OR_RETURN(bool member, r.next_member(true));
    if (member) return r.error("invalid type: map, expected unit");
    r.leave();
  } else {
    return wrong_kind(r, "unit");
  }
  QD_TRY(close_variant_object(r));
  r.leave();
  return static_cast<FieldType>(i);
}

Result<IndexHint> deserialize_index_hint(Reader& r) {
  IndexHint h;
  // Position 5 in kHintMembers is `vector`, the first of the three members that
  // serialize_index_hint leaves out when empty. Both numbers have to move with it if the table
  // changes.
  const RecordShape shape{"struct IndexHint", kHintMembers, fields_from(5), fields_from(5)};
  QD_TRY(read_record(r, shape, [&](size_t i) { return read_index_member(r, i, h); }));
  return h;
}

Result<GenExpr> deserialize_gen_expr(Reader& r) {
  const int c = r.peek();
  std::string scratch;
  if (c == '"') {
    // Every variant carries a payload, so a bare name is never enough.
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    const int i = find_name(kGenNames, name);
    // An unknown name is reported as such before the complaint about the absent payload.
    if (i < 0) return unknown_variant(r, name, kGenNames);
    // 3 is the place of ConcatWs in kGenNames, the one variant whose payload is a pair; it has to
    // follow that table.
    return r.invalid_type_text("unit variant", i == 3 ? "tuple variant" : "newtype variant");
  }
  if (c != '{') return wrong_kind(r, "enum GenExpr");
  // Each nested expression enters one level more before it recurses, so the reader's depth limit
  // also bounds this recursion. An error returns without the matching leave, as reading stops
  // there.
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool more, r.next_member(true));
  if (!more) return r.error("expected a variant name as the only member");
  QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
  const int i = find_name(kGenNames, name);
  if (i < 0) return unknown_variant(r, name, kGenNames);
  QD_TRY(expect_colon(r));
  // `i` is known to be in range here, which read_gen_payload relies on.
  QD_ASSIGN_OR_RETURN(GenExpr expr, read_gen_payload(r, i));
  QD_TRY(close_variant_object(r));
  r.leave();
  return expr;
}

Result<AlterTableOp> deserialize_alter_table_op(std::string_view text) {
  Reader r(text);
  const int c = r.peek();
  // The first character selects the form: {"op":"rename_table","new_name":"t"} and
  // ["rename_table","t"] give equal operations. The last branch names its Result type so that the
  // arms of the conditional agree.
  Result<AlterTableOp> op = c == '{'   ? read_op_object(r)
                            : c == '[' ? read_op_array(r)
                                       : Result<AlterTableOp>(wrong_kind(r, "internally tagged enum AlterTableOp"));
  // Returns before finish, so an error in the operation is not replaced by one about the text left
  // behind it.
  if (!op.ok()) return op;
  QD_TRY(r.finish());
  return op;
}

}  // namespace quendal::schema

// Generated-column expressions: the owned operand and the evaluator.
#include "schema/gen_expr.h"

#include "common/json_writer.h"
#include "common/unicode.h"

namespace quendal::schema {

namespace gen {

// Evaluates an expression tree against a row's document and appends the resulting text to one
// string. eval_gen_expr_into picks the Evaluator arm for a node, and the arms for lists and case
// changes call back into it for their operands, so control descends the tree while the output
// grows in place. Whether a part came out empty is judged by the string's length, so a helper has
// to leave the text already there alone. Operand keeps the node below Lower or Upper on the heap.
Operand::Operand() : p_(std::make_unique<GenExpr>()) {}
Operand::Operand(GenExpr expr) : p_(std::make_unique<GenExpr>(std::move(expr))) {}
// Reads through the other pointer, so `other` must still hold a node; a move leaves its source
// with a null one.
Operand::Operand(const Operand& other) : p_(std::make_unique<GenExpr>(*other.p_)) {}
Operand::Operand(Operand&&) noexcept = default;
Operand& Operand::operator=(const Operand& other) {
  // The copy is complete before the old node is released, so `other` may even lie inside the tree
  // being replaced.
  if (this != &other) p_ = std::make_unique<GenExpr>(*other.p_);
  return *this;
}
Operand& Operand::operator=(Operand&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete GenExpr to delete it, and the header
// defines Operand before that type.
Operand::~Operand() = default;

}  // namespace gen

namespace {

// Lists and operands compare through GenExpr's operator==, which comes back to these overloads one
// level further down.
bool same(const gen::Field& a, const gen::Field& b) { return a.name == b.name; }
bool same(const gen::Lit& a, const gen::Lit& b) { return a.text == b.text; }
bool same(const gen::Concat& a, const gen::Concat& b) { return a.parts == b.parts; }
bool same(const gen::ConcatWs& a, const gen::ConcatWs& b) {
  return a.separator == b.separator && a.parts == b.parts;
}
bool same(const gen::Lower& a, const gen::Lower& b) { return *a.operand == *b.operand; }
bool same(const gen::Upper& a, const gen::Upper& b) { return *a.operand == *b.operand; }
bool same(const gen::Coalesce& a, const gen::Coalesce& b) { return a.parts == b.parts; }

// A member's text: a string as it is, null or absence as nothing, any
// other value as its compact JSON text.
void append_member(const json::Object& doc, const std::string& name, std::string& out) {
  auto it = doc.find(name);
  if (it == doc.end()) return;
  const json::Value& v = it->second;
  switch (v.kind()) {
    case json::Kind::Null: return;
    case json::Kind::String: out.append(v.as_string()); return;
    case json::Kind::Bool:
    case json::Kind::Int:
    case json::Kind::UInt:
    case json::Kind::Float:
    case json::Kind::Array:
    case json::Kind::Object: json::write(v, out); return;
  }
}

void append_concat(const std::vector<GenExpr>& parts, const json::Object& doc, std::string& out) {
  for (const GenExpr& part : parts) eval_gen_expr_into(part, doc, out);
}

// The non-empty values joined by the separator: each separator is put in
// front of its value and taken back when the value comes out empty.
void append_concat_ws(const gen::ConcatWs& e, const json::Object& doc, std::string& out) {
  const size_t start = out.size();
  for (const GenExpr& part : e.parts) {
    const size_t mark = out.size();
    // With "x" already in `out`, separator "-" and parts "a", "" and "b", the text grows to "xa",
    // then "xa-", is cut back to "xa", and ends as "xa-b".
    if (mark != start) out.append(e.separator);
    const size_t value_start = out.size();
    eval_gen_expr_into(part, doc, out);
    if (out.size() == value_start) out.resize(mark);
  }
}

// The first non-empty value; later parts are not evaluated.
void append_coalesce(const gen::Coalesce& e, const json::Object& doc, std::string& out) {
  const size_t start = out.size();
  for (const GenExpr& part : e.parts) {
    eval_gen_expr_into(part, doc, out);
    // Compared with `start`, not zero, since `out` may hold earlier text.
    if (out.size() != start) return;
  }
}

template <typename Map>
void append_mapped(const GenExpr& operand, const json::Object& doc, std::string& out, Map map) {
  // A separate string, so that `map` changes only the operand's text.
  std::string value;
  eval_gen_expr_into(operand, doc, value);
  out.append(map(value));
}

// One arm per variant.
struct Evaluator {
  const json::Object& doc;
  std::string& out;

  void operator()(const gen::Field& e) const { append_member(doc, e.name, out); }
  void operator()(const gen::Lit& e) const { out.append(e.text); }
  void operator()(const gen::Concat& e) const { append_concat(e.parts, doc, out); }
  void operator()(const gen::ConcatWs& e) const { append_concat_ws(e, doc, out); }
  void operator()(const gen::Lower& e) const { append_mapped(*e.operand, doc, out, unicode::to_lower); }
  void operator()(const gen::Upper& e) const { append_mapped(*e.operand, doc, out, unicode::to_upper); }
  void operator()(const gen::Coalesce& e) const { append_coalesce(e, doc, out); }
};

}  // namespace

bool operator==(const GenExpr& a, const GenExpr& b) {
  // Must come first: std::get throws when the variants differ.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&](const auto& x) { return same(x, std::get<std::decay_t<decltype(x)>>(b.kind)); }, a.kind);
}

std::string eval_gen_expr(const GenExpr& expr, const json::Object& doc) {
  std::string out;
  eval_gen_expr_into(expr, doc, out);
  return out;
}

void eval_gen_expr_into(const GenExpr& expr, const json::Object& doc, std::string& out) {
  std::visit(Evaluator{doc, out}, expr.kind);
}

}  // namespace quendal::schema

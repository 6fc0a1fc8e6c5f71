// Table schema speed. Writes a schema of 40 columns (a few with UUID
// defaults and generated expressions, a full IndexHint with build records)
// to its JSON form and reads it back, ROUNDS times (10000 by default), then
// evaluates concat_ws(' ', lower(first), upper(last)) over a document of 10
// members EVALS times (1000000 by default). Prints the schema's JSON text,
// the document's JSON text, then the mean microseconds per write, per read
// and per evaluation, one per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "schema/schema_json.h"

using namespace quendal;
using namespace quendal::schema;

namespace {

GenExpr field(const char* name) { return GenExpr{gen::Field{name}}; }

TableSchema forty_columns() {
  std::vector<FieldDef> declared;
  for (int i = 0; i < 37; ++i) {
    FieldDef f;
    f.name = "column_" + std::to_string(i) + (i % 9 == 4 ? "_at" : "");
    f.ty = static_cast<FieldType>(i % kFieldTypeCount);
    f.is_timestamptz = f.default_now = i % 9 == 4;
    if (i % 10 == 1) f.default_uuid4 = true;
    if (i % 10 == 2) f.default_uuid5 = std::pair<std::string, std::string>("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name " + std::to_string(i));
    if (i % 10 == 3)
      f.generated = GenExpr{gen::ConcatWs{
          " ", {GenExpr{gen::Lower{gen::Operand(field("first"))}}, GenExpr{gen::Upper{gen::Operand(field("last"))}},
                GenExpr{gen::Coalesce{{field("nick"), GenExpr{gen::Lit{"n/a"}}}}}}}};
    declared.push_back(std::move(f));
  }
  TableSchema schema = create_table_schema("people", std::move(declared));
  IndexHint& h = schema.indexes;
  h.range = {"column_1", "column_2"};
  h.fulltext = {"column_3"};
  h.bm25 = {"column_5"};
  h.spatial = {"column_6"};
  h.vector = {"column_7"};
  h.search = {{"column_3", "column_5"}};
  h.build_versions = {{"btree:column_1", 1}, {"btree:column_2", 1}, {"gin:column_3", 3}, {"bm25:column_5", 1}};
  return schema;
}

double mean_us(std::chrono::steady_clock::time_point start, int n) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int evals = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const TableSchema schema = forty_columns();
  const std::string text = table_schema_to_json(schema);
  size_t sink = 0;

  std::string out;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    out.clear();
    serialize_table_schema(schema, out);
    sink += out.size();
  }
  const double write_us = mean_us(start, rounds);

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto read = table_schema_from_json(text);
    if (!read.ok()) {
      std::cerr << read.error().message << "\n";
      return 1;
    }
    sink += read->fields.size();
  }
  const double read_us = mean_us(start, rounds);

  const std::string doc_text =
      R"({"first":"Ada","last":"Lovelace","age":36,"city":"London","email":"ada@example.org",)"
      R"("born":1815,"title":"Countess","field":"mathematics","active":true,"score":9.5})";
  const json::Value doc = *json::parse(doc_text);
  const GenExpr expr{gen::ConcatWs{" ", {GenExpr{gen::Lower{gen::Operand(field("first"))}},
                                         GenExpr{gen::Upper{gen::Operand(field("last"))}}}}};
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < evals; ++i) sink += eval_gen_expr(expr, doc.as_object()).size();
  const double eval_us = mean_us(start, evals);

  std::cout << text << "\n" << doc_text << "\n";
  std::printf("%.4f\n%.4f\n%.5f\n", write_us, read_us, eval_us);
  return sink == 0 ? 1 : 0;
}

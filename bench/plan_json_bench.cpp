// Writes a fixed plan of 50 steps (every kind, nested combinators, every
// score variant; about 4 KB of JSON) to its JSON form and reads it back,
// ROUNDS times (10000 by default). Prints the plan's JSON text on the first
// line, then the mean microseconds per write and per read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "query/plan/plan_json.h"

using namespace quendal;
using namespace quendal::query;

namespace {

using E = ScoreExpr;

// The plan is built from constants alone, so every run encodes the same input; it is never
// executed here, only written and parsed. The main function makes the JSON text once, times a loop
// that serializes the plan into one reused string, then times a loop that parses the text made
// beforehand. Both loops add the size of their result to one counter, which also decides the exit
// status. A parse error stops the program before any figure is printed.
std::vector<Step> fixed_plan() {
  // Read as arithmetic, this is (0.5 - price) + (Bm25 / Bm25Norm) * -(a sum of six scores). Add
  // takes two operands, so the six are nested in pairs, which gives the tree its depth. The
  // finished tree is used twice below, in ScoreProject and in SortByExpr, and so is encoded twice
  // per write.
  E score = E::Add{
      E(E::Sub{E(E::Lit{0.5}), E(E::Field{"price"})}),
      E(E::Mul{E(E::Div{E(E::Bm25{"body", "red shoes"}), E(E::Bm25Norm{"body", "shoes", 1.2})}),
               E(E::Neg{E(E::Add{E(E::Add{E(E::SearchScore{"boots"}), E(E::VectorCosine{"embedding", {0.1f, -2.5f, 0.75f}})}),
                                 E(E::Add{E(E::Add{E(E::VectorL2{"embedding", {1.5f, 2.0f}}),
                                                   E(E::VectorDot{"embedding", {0.25f, 1e13f}})}),
                                          E(E::Add{E(E::VectorL1{"embedding", {3.0f, -1.0f}}),
                                                   E(E::StDistance{"location", 52.52, 13.405})})})})})})};
  // The fifth point repeats the first, which closes the ring. Three of the spatial steps below
  // share it.
  std::vector<GeoPoint> ring = {{52.0, 13.0}, {52.0, 14.0}, {53.0, 14.0}, {53.0, 13.0}, {52.0, 13.0}};
  // Intersect and Union each take this list, so a step list nested inside a step is written and
  // parsed twice per round.
  std::vector<Step> sub_plan = {Step::Collection{seahash("orders")}, Step::WhereEq{"paid", true},
                                Step::WhereGt{"total", 99.5}};
  // An object holding an array gives one WhereEq a structured value, next to the other WhereEq
  // steps that compare with plain scalars.
  json::Object address;
  address["city"] = "Berlin";
  address["zip"] = "10115";
  address["geo"] = json::Array{52.52, 13.405};
  // Order matters only for the printed text, not as a query. Some kinds appear more than once to
  // vary their values: one WhereIn mixes strings, numbers and null, another holds twenty strings.
  // Two of the Select columns contain the control character 0x01, which JSON permits inside a
  // string only in escaped form.
  return {
      Step::Collection{seahash("users")},
      Step::One{seahash("users/alice")},
      Step::Many{{seahash("users/bob"), seahash("users/carol"), seahash("users/dave"), seahash("users/erin")}},
      Step::All{},
      Step::Forward{seahash("follows")},
      Step::Backward{seahash("likes")},
      Step::Hops{3},
      Step::HopsTyped{seahash("knows"), 1, 4},
      Step::Leaves{},
      Step::Roots{},
      Step::WhereEq{"age", 42},
      Step::WhereEq{"address", json::Value(address)},
      Step::WhereNeq{"status", "closed"},
      Step::WhereGt{"price", 10.0},
      Step::WhereLt{"price", 250.75},
      Step::WhereGte{"rating", 4.5},
      Step::WhereLte{"weight", 1e-3},
      Step::WhereBetween{"age", 18.0, 65.0},
      Step::WhereIn{"status", {"open", "pending", "review", 1, 2, 3, nullptr, -7, 2.5}},
      Step::ArrayContains{"tags", {"sale", "new", "featured"}},
      Step::Like{"name", "jo%", true},
      Step::StDWithin{52.52, 13.405, 1000.0},
      Step::StContainsPoint{52.52, 13.405},
      Step::StWithin{ring},
      Step::StContains{ring},
      Step::StIntersects{ring},
      Step::StDistance{"location", 52.52, 13.405, 5000.0},
      Step::StLength{"route", 1500.0},
      Step::StPerimeter{"shape", 400.0},
      Step::StArea{"shape", 10000.0},
      Step::VectorNear{"embedding", {0.5f, -1.0f, 0.25f, 0.125f, 0.1f, 0.2f, 0.3f, 0.4f, 0.55f, -0.65f, 0.7f,
                                     0.875f, -0.9f, 1.25f, 2.5f, -3.75f}, 10},
      Step::SearchFilter{"red shoes", 2u},
      Step::Bm25Filter{"body", "red shoes", 0.5},
      Step::ScoreProject{{{score, "score"}, {E(E::Field{"price"}), "p"}}},
      Step::WhereIsNull{"deleted_at", false},
      Step::WhereNot{Step(Step::WhereEq{"status", "banned"})},
      Step::WhereOr{{{Step::WhereEq{"a", 1}}, {Step::WhereGt{"b", 2.0}, Step::WhereLt{"b", 5.0}},
                     {Step::WhereNot{Step(Step::Like{"name", "%bot%", false})}}}},
      Step::Intersect{sub_plan},
      Step::Union{sub_plan},
      Step::Subtract{{Step::Collection{seahash("banned")}}},
      Step::GroupBy{{"city", "country", "region", "segment"}},
      Step::Having{{Step::WhereGt{"count", 2.0}, Step::WhereLt{"avg_price", 100.0},
                    Step::WhereBetween{"max_price", 10.0, 1e6}, Step::WhereNeq{"city", "Atlantis"}}},
      Step::Distinct{},
      Step::Sort{{{"price", false}, {"name", true}, {"created", false}, {"rating", false}, {"updated", true}}},
      Step::SortByVector{"embedding", {0.5f, -1.0f, 0.25f, 0.125f}, VectorMetric::Cosine},
      Step::SortByExpr{score, false},
      Step::Skip{20},
      Step::Take{10},
      Step::Select{{"name", "city", "__AS__p\x01price", "email", "age", "address", "phone", "created_at",
                    "updated_at", "__AS__total\x01__FUNC__ROUND(total, 2)", "__CASE__{\"branches\":[],\"else_val\":null}"}},
      Step::WhereIn{"country", {"DE", "FR", "NL", "BE", "AT", "CH", "PL", "DK", "SE", "NO", "FI", "IT", "ES", "PT",
                                "IE", "LU", "CZ", "SK", "HU", "SI"}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::vector<Step> plan = fixed_plan();
  // Made outside both timed loops, this text is the input of every read and the first line
  // printed.
  std::string text = step_list_json(plan);

  using clock = std::chrono::steady_clock;
  // Adding each result's size here keeps the results in use, so the loops cannot be dropped as
  // having no effect.
  size_t sink = 0;
  std::string out;
  auto start = clock::now();
  for (int i = 0; i < rounds; ++i) {
    // The string is emptied rather than replaced. Common standard libraries keep its storage on
    // clear, so rounds after the first spend little on growing the output.
    out.clear();
    serialize_step_list(plan, out);
    sink += out.size();
  }
  double write_us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / rounds;

  start = clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Each round parses into a new list that is destroyed at the end of the iteration, so the read
    // time includes freeing the steps.
    auto steps = parse_step_list(text);
    if (!steps.ok()) {
      std::cerr << steps.error().message << "\n";
      return 1;
    }
    sink += steps->size();
  }
  double read_us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / rounds;

  // Text goes out through std::cout and the figures through printf. They keep this order because
  // the two streams are synchronized by default; switching that off could put the figures first.
  std::cout << text << "\n";
  std::printf("%.3f\n%.3f\n", write_us, read_us);
  // With a round count of zero neither loop adds anything, and the status is 1.
  return sink == 0 ? 1 : 0;
}

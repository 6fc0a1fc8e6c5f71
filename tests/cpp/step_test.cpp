// Plan steps as values: kind identifiers and roles, structural identity,
// the round trip of a plan that uses every kind and every score variant,
// releasing chains far deeper than any text could hold, and the search for
// non-finite floats.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "common/hash.h"
#include "query/plan/non_finite.h"
#include "query/plan/plan_json.h"

using namespace quendal;
using namespace quendal::query;

namespace {

using E = ScoreExpr;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal even to itself, so a test that expects this value has to use `identical` or
// `std::isnan`, not `EXPECT_EQ`.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Spot checks pin a few names to literal positions, while the loop ties each entry of `kStepNames`
// to its own index. The literals matter because the loop alone would still pass if two kinds
// swapped places in the table.
TEST(StepKinds, IdentifiersFollowTheDeclaredOrder) {
  EXPECT_EQ(step_identifier("One"), 0);
  EXPECT_EQ(step_identifier("StDWithin"), 20);
  EXPECT_EQ(step_identifier("ScoreProject"), 32);
  EXPECT_EQ(step_identifier("Select"), 47);
  // Lookup is case sensitive, and an unknown or empty name gives -1, which no real kind can have
  // because identifiers start at 0.
  EXPECT_EQ(step_identifier("select"), -1);
  EXPECT_EQ(step_identifier(""), -1);
  for (size_t i = 0; i < kStepKindCount; ++i) EXPECT_EQ(step_identifier(kStepNames[i]), static_cast<int>(i));
  // The same numbers are reached a second way, through the variant index of a built step and
  // through `step_index`. Reordering the alternatives without the name table, or the reverse,
  // fails here.
  EXPECT_EQ(Step(Step::Take{1}).index(), 46u);
  EXPECT_EQ(step_index<Step::Take>, 46u);
  EXPECT_EQ(step_index<Step::One>, 0u);
  EXPECT_EQ(Step(Step::WhereNot{Step(Step::All{})}).index(), 34u);
}

// Builds one step of each kind, asks the three role predicates about it and collects the indexes
// that answer yes. Comparing whole sets also catches a kind that gains a role by mistake, not just
// one that loses it.
TEST(StepKinds, RolesMatchTheKindRanges) {
  std::set<size_t> sources, self_sourcing, skipped;
  std::vector<Step> one_of_each;
  for (size_t i = 0; i < kStepKindCount; ++i) {
    // A variant alternative must be chosen at compile time but `i` is a runtime value, so the fold
    // below tries each `I` in turn and assigns only where `I == i`. This needs every kind to be
    // default constructible.
    Step s;
    // A default value of the i-th alternative.
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((I == i ? (void)(s = Step(std::variant_alternative_t<I, Step::Kind>{})) : void()), ...);
    }(std::make_index_sequence<kStepKindCount>{});
    // Stops the test if the fold picked another alternative, since the sets below would then file
    // the answers under the wrong kind.
    ASSERT_EQ(s.index(), i);
    if (is_source(s)) sources.insert(i);
    if (can_source_itself(s)) self_sourcing.insert(i);
    if (is_skipped_by_interpreter(s)) skipped.insert(i);
  }
  EXPECT_EQ(sources, (std::set<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(self_sourcing, (std::set<size_t>{19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}));
  // By the identifiers checked above, 32 is `ScoreProject` and 47 is `Select`. Inserting a kind
  // before any of these shifts the literals in all three sets.
  EXPECT_EQ(skipped, (std::set<size_t>{32, 39, 40, 41, 47}));
}

// Identity is stricter than `==` in one way and looser in another: 0.0 and -0.0 differ because
// their bits do, while a NaN matches the same NaN. The integer 1 and the double 1.0 are different
// values too.
TEST(StepIdentity, ComparesFloatBitsAndNumberKinds) {
  EXPECT_FALSE(identical(Step(Step::WhereEq{"n", 1}), Step(Step::WhereEq{"n", 1.0})));
  EXPECT_FALSE(identical(Step(Step::WhereEq{"n", 1}), Step(Step::WhereEq{"n", -1})));
  EXPECT_TRUE(identical(Step(Step::WhereGt{"x", kNaN}), Step(Step::WhereGt{"x", kNaN})));
  EXPECT_FALSE(identical(Step(Step::WhereGt{"x", 0.0}), Step(Step::WhereGt{"x", -0.0})));
  // Both steps carry the same payload, so only the kind tells them apart.
  EXPECT_FALSE(identical(Step(Step::Take{1}), Step(Step::Skip{1})));
  EXPECT_FALSE(identical(Step(Step::WhereNot{Step(Step::WhereGt{"x", 1.0})}),
                         Step(Step::WhereNot{Step(Step::WhereGt{"x", 2.0})})));
  // The two trees differ only in the field name below `Add` and `Neg`, so a comparison that
  // stopped at the upper nodes would call them equal.
  ScoreExpr a = E::Add{E(E::Lit{1.0}), E(E::Neg{E(E::Field{"p"})})};
  ScoreExpr b = E::Add{E(E::Lit{1.0}), E(E::Neg{E(E::Field{"q"})})};
  EXPECT_TRUE(identical(a, ScoreExpr(a)));
  EXPECT_FALSE(identical(a, b));
}

// A plan that uses every kind, nests `WhereNot`, `WhereOr`, `Union` and
// `Having`, and carries every score variant.
std::vector<Step> all_kinds_plan() {
  auto obj = [](std::initializer_list<json::Object::value_type> members) { return json::Value(json::Object(members)); };
  E every_score = E::Add{
      E(E::Sub{E(E::Lit{0.5}), E(E::Field{"price"})}),
      E(E::Mul{
          E(E::Div{E(E::Bm25{"body", "red \"shoes\""}), E(E::Bm25Norm{"body", "shoes", 1.2})}),
          E(E::Neg{E(E::Add{
              E(E::Add{E(E::SearchScore{"boots"}), E(E::VectorCosine{"e", {0.1f, -2.5f}})}),
              E(E::Add{E(E::Add{E(E::VectorL2{"e", {}}), E(E::VectorDot{"e", {1e13f}})}),
                       E(E::Add{E(E::VectorL1{"e", {3.0f}}), E(E::StDistance{"loc", 52.52, -13.405})})})})})})};
  // Used by both `Intersect` and `Union` below. It ends in a `Union` of its own, so the outer
  // `Union` step holds a sub-plan inside a sub-plan.
  std::vector<Step> sub_plan = {Step::Collection{9001}, Step::WhereEq{"x", true}, Step::Union{{Step::One{1}}}};
  // Values sit at awkward edges on purpose: the largest 64-bit and 32-bit unsigned integers, -0.0,
  // very large and small exponents, control characters, and empty lists and branches. All floats
  // must stay finite, because the "finite" search case reuses this plan. The order matters as
  // well, since the round trip test reaches into position 36.
  return {
      Step::Collection{seahash("users")},
      Step::One{17},
      Step::Many{{11, 12, std::numeric_limits<uint64_t>::max()}},
      Step::All{},
      Step::Forward{4242},
      Step::Backward{4243},
      Step::Hops{2},
      Step::HopsTyped{4242, 1, 4294967295u},
      Step::Leaves{},
      Step::Roots{},
      Step::WhereEq{"age", 3},
      Step::WhereEq{"o", obj({{"b", json::Array{1, -2, 2.5, nullptr}}, {"a", "t\u00e9xt\n"}})},
      Step::WhereNeq{"status", "closed"},
      Step::WhereGt{"price", 10.0},
      Step::WhereLt{"price", -0.0},
      Step::WhereGte{"age", 1e16},
      Step::WhereLte{"age", 2.5e-7},
      Step::WhereBetween{"age", 18.0, 65.0},
      Step::WhereIn{"status", {"open", 1, nullptr, 18446744073709551615ull}},
      Step::ArrayContains{"tags", {"a", json::Array{}}},
      Step::Like{"name", "jo%", true},
      Step::StDWithin{52.52, 13.405, 1000.0},
      Step::StContainsPoint{52.52, 13.405},
      Step::StWithin{{{52.0, 13.0}, {52.0, 14.0}, {53.0, 14.0}, {52.0, 13.0}}},
      Step::StContains{{{1.0, 2.0}}},
      Step::StIntersects{{}},
      Step::StDistance{"location", 52.52, 13.405, 5000.0},
      Step::StLength{"route", 1.5},
      Step::StPerimeter{"shape", 2.0},
      Step::StArea{"shape", 10000.0},
      Step::VectorNear{"embedding", {0.5f, -1.0f, 0.1f}, 10},
      Step::SearchFilter{"red shoes", std::nullopt},
      Step::SearchFilter{"red shoes", 2u},
      Step::Bm25Filter{"body", "red shoes", 0.0},
      Step::ScoreProject{{{every_score, "s"}, {ScoreExpr::Field{"price"}, "p"}}},
      Step::WhereIsNull{"deleted", true},
      Step::WhereNot{Step(Step::WhereNot{Step(Step::WhereOr{{{Step::WhereEq{"a", 1}}, {}}})})},
      Step::WhereOr{{{Step::WhereGt{"b", 2.0}, Step::WhereNot{Step(Step::Like{"n", "x", false})}}, {}}},
      Step::Intersect{sub_plan},
      Step::Union{sub_plan},
      Step::Subtract{{}},
      Step::GroupBy{{"city", "country"}},
      Step::Having{{Step::WhereGt{"n", 2.0}, Step::WhereNot{Step(Step::WhereEq{"c", "x"})}}},
      Step::Distinct{},
      Step::Sort{{{"price", false}, {"name", true}}},
      Step::SortByVector{"embedding", {0.5f}, VectorMetric::L1},
      Step::SortByExpr{every_score, true},
      Step::Skip{5},
      Step::Take{10},
      Step::Select{{"name", "__AS__n\x01name"}},
  };
}

TEST(StepIdentity, PlanOfEveryKindSurvivesWriteReadWrite) {
  std::vector<Step> plan = all_kinds_plan();
  std::set<size_t> kinds;
  for (const Step& s : plan) kinds.insert(s.index());
  // Counts distinct kinds rather than steps: `WhereEq` and `SearchFilter` appear twice, so 50
  // steps give 48 kinds. A newly added kind fails here until the fixture includes it.
  ASSERT_EQ(kinds.size(), kStepKindCount) << "the fixture must use every kind";

  // Two checks are needed after reading back. Equal text shows that writing is stable, but a
  // detail the writer drops both times would go unnoticed; if -0.0 were written as 0, both texts
  // would agree and only `identical` would fail.
  std::string text = step_list_json(plan);
  auto back = parse_step_list(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(step_list_json(*back), text);
  EXPECT_TRUE(identical(*back, plan));
  // A copy is deep and equal, and changing it leaves the original alone.
  std::vector<Step> copy = plan;
  EXPECT_TRUE(identical(copy, plan));
  // Position 36 is the doubly nested `WhereNot`: its kind is 34, and the second `WhereEq` and
  // second `SearchFilter` before it shift it by two. Adding or removing a step ahead of it makes
  // `std::get` throw or edit a different step.
  auto& outer = std::get<Step::WhereNot>(copy[36].kind);
  auto& middle = std::get<Step::WhereNot>(outer.inner->kind);
  // The edit is made two levels down through references into `copy`. If copies shared their inner
  // steps, the original would lose its branches as well and the two plans would still be
  // identical.
  std::get<Step::WhereOr>(middle.inner->kind).branches.clear();
  EXPECT_FALSE(identical(copy, plan));
}

// Chains of nested values, each 100,000 levels deep, built and dropped
// without recursion (run under AddressSanitizer to see the stack stay flat).
constexpr int kDeep = 100000;

using ChainBuilder = std::function<void()>;

struct Chain {
  const char* name;
  ChainBuilder build_and_drop;
};

// GoogleTest prints a parameter through this operator, so a failure shows the chain's name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const Chain& c) { return os << c.name; }

class DeepChain : public ::testing::TestWithParam<Chain> {};

// There is nothing to assert: the test passes if building and destroying the chain returns at all,
// as a recursive destructor would risk running out of stack.
TEST_P(DeepChain, IsReleasedWithoutRecursion) { GetParam().build_and_drop(); }

// Starts from the innermost step and wraps it `kDeep` times. Each round moves the chain into its
// new parent; copying it would duplicate all levels so far and make the loop quadratic. The
// finished chain is released when `plan` goes out of scope.
template <typename Wrap>
void step_chain(Wrap wrap) {
  Step s = Step::WhereEq{"status", "closed"};
  for (int i = 0; i < kDeep; ++i) s = wrap(std::move(s));
  std::vector<Step> plan;
  plan.push_back(std::move(s));
}

template <typename Wrap>
void score_chain(Wrap wrap) {
  ScoreExpr e = ScoreExpr::Lit{1.0};
  for (int i = 0; i < kDeep; ++i) e = wrap(std::move(e));
  // The expression ends up inside a step, so its release starts from the step's destructor and has
  // to carry on into the score tree.
  Step s = Step::SortByExpr{std::move(e), true};
}

// The chains differ in where the deep child hangs: a single inner step, a list, a list of
// branches, or the left or right operand of a score node. Each place needs its own handling when
// released, so one passing chain says little about the others.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeepChain,
    ::testing::Values(
        Chain{"WhereNot", [] { step_chain([](Step s) { return Step(Step::WhereNot{std::move(s)}); }); }},
        Chain{"WhereOr", [] {
                step_chain([](Step s) {
                  // The first branch stays empty and the chain grows in the second, so a release
                  // that looked only at the first branch would miss it.
                  std::vector<std::vector<Step>> branches(2);
                  branches[1].push_back(std::move(s));
                  return Step(Step::WhereOr{std::move(branches)});
                });
              }},
        Chain{"Having", [] {
                step_chain([](Step s) {
                  std::vector<Step> inner;
                  inner.push_back(std::move(s));
                  return Step(Step::Having{std::move(inner)});
                });
              }},
        Chain{"Union", [] {
                step_chain([](Step s) {
                  std::vector<Step> inner;
                  // A shallow sibling comes first, which puts the deep child at the second
                  // position of the list.
                  inner.push_back(Step::All{});
                  inner.push_back(std::move(s));
                  return Step(Step::Union{std::move(inner)});
                });
              }},
        Chain{"Neg", [] { score_chain([](ScoreExpr e) { return ScoreExpr(ScoreExpr::Neg{std::move(e)}); }); }},
        Chain{"AddLeft", [] {
                score_chain([](ScoreExpr e) {
                  return E(E::Add{std::move(e), E(E::Field{"f"})});
                });
              }},
        Chain{"DivRight", [] {
                score_chain([](ScoreExpr e) {
                  return E(E::Div{E(E::Lit{2.0}), std::move(e)});
                });
              }}));

TEST(NonFiniteFloat, DeepPlansAreWalkedWithoutRecursion) {
  // The only non-finite value is in the innermost step, so the search has to go through all
  // 100,000 levels to find it.
  Step s = Step::WhereGt{"x", -kInf};
  for (int i = 0; i < kDeep; ++i) s = Step(Step::WhereNot{std::move(s)});
  std::vector<Step> plan;
  plan.push_back(std::move(s));
  auto found = find_non_finite_float(plan);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, -kInf);
}

struct NonFiniteCase {
  const char* name;
  // A function rather than a finished plan, so the steps are built when the test runs and not
  // while the cases are registered.
  std::function<std::vector<Step>()> plan;
  double found;  // NaN stands for "a NaN"; 0 for nothing
};

std::ostream& operator<<(std::ostream& os, const NonFiniteCase& c) { return os << c.name; }

class NonFiniteFloat : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteFloat, FindsTheFirstOne) {
  auto found = find_non_finite_float(GetParam().plan());
  double expected = GetParam().found;
  // Zero is tested first and can't swallow the NaN case, since NaN == 0 is false. NaN then needs
  // its own branch because `EXPECT_EQ` on two NaNs fails.
  if (expected == 0) {
    // The streamed `*found` is evaluated only if the expectation fails, which is exactly when a
    // value is present.
    EXPECT_FALSE(found.has_value()) << *found;
  } else if (std::isnan(expected)) {
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(std::isnan(*found));
  } else {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, NonFiniteFloat,
    ::testing::Values(
        NonFiniteCase{"finite", [] { return all_kinds_plan(); }, 0},
        NonFiniteCase{"between", [] { return std::vector<Step>{Step::All{}, Step::WhereBetween{"x", 1.0, kInf}}; }, kInf},
        NonFiniteCase{"score_project_three_deep",
                      [] {
                        // The NaN lies under `Add`, `Mul` and `Neg` in the second projection,
                        // after a finite first one, so both the list and the tree must be walked
                        // to the end.
                        E e = E::Add{E(E::Field{"a"}), E(E::Mul{E(E::Lit{2.0}), E(E::Neg{E(E::Lit{kNaN})})})};
                        return std::vector<Step>{Step::ScoreProject{{{ScoreExpr::Lit{1.0}, "a"}, {e, "b"}}}};
                      },
                      kNaN},
        NonFiniteCase{"vector_query",
                      [] { return std::vector<Step>{Step::VectorNear{"e", {1.0f, -std::numeric_limits<float>::infinity()}, 3}}; },
                      -kInf},
        NonFiniteCase{"ring_point",
                      [] { return std::vector<Step>{Step::StWithin{{{1.0, 2.0}, {3.0, -kInf}}}}; }, -kInf},
        NonFiniteCase{"where_or_branch",
                      [] {
                        // The infinity is in the last step of the last branch, behind finite
                        // values in both branches.
                        return std::vector<Step>{
                            Step::WhereOr{{{Step::WhereEq{"a", 1}}, {Step::WhereGt{"a", 1.0}, Step::WhereLt{"b", kInf}}}}};
                      },
                      kInf},
        NonFiniteCase{"union_sub_plan",
                      [] {
                        return std::vector<Step>{Step::Collection{1},
                                                 Step::Union{{Step::Collection{2}, Step::StDWithin{1.0, 2.0, kNaN}}}};
                      },
                      kNaN},
        NonFiniteCase{"having",
                      [] { return std::vector<Step>{Step::Having{{Step::WhereNot{Step(Step::WhereGte{"n", -kInf})}}}}; },
                      -kInf},
        NonFiniteCase{"sort_expr",
                      [] {
                        return std::vector<Step>{
                            Step::SortByExpr{ScoreExpr::StDistance{"loc", 1.0, kInf}, true}};
                      },
                      kInf},
        NonFiniteCase{"json_value_in_list",
                      [] { return std::vector<Step>{Step::WhereIn{"x", {1, json::Array{2.0, kInf}}}}; }, kInf},
        NonFiniteCase{"first_in_plan_order",
                      [] {
                        // Both steps hold an infinity and the signs tell which was reported. The
                        // nested -inf must win, so a search that put off inner steps until after
                        // the top-level ones would return +inf and fail.
                        return std::vector<Step>{Step::WhereNot{Step(Step::WhereGt{"a", -kInf})},
                                                 Step::WhereGt{"b", kInf}};
                      },
                      -kInf}));

}  // namespace

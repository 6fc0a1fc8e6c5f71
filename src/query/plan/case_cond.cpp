// CASE conditions: operator names and structural identity.
#include "query/plan/case_cond.h"

#include "query/plan/variant_names.h"

#include "query/plan/value_identity.h"

namespace quendal::query {

// Looks up operator names and compares CASE items by structure, the item comparison resting on the
// condition one for each WHEN.
int cmp_op_identifier(std::string_view name) { return find_name(kCmpOpNames, name); }

bool identical(const CaseCond& a, const CaseCond& b) {
  return a.var == b.var && a.field == b.field && a.op == b.op && identical(a.val, b.val);
}

bool identical(const PlainCase& a, const PlainCase& b) {
  // The loop indexes both lists by a's size, so unequal lengths must be settled first; branch
  // order counts.
  if (a.branches.size() != b.branches.size()) return false;
  for (size_t i = 0; i < a.branches.size(); ++i) {
    if (!identical(a.branches[i].first, b.branches[i].first) ||
        !identical(a.branches[i].second, b.branches[i].second))
      return false;
  }
  return identical(a.else_val, b.else_val);
}

}  // namespace quendal::query

// The default index record and the list lookup.
#include "schema/index_hint.h"

namespace quendal::schema {

IndexHint new_index_hint() {
  IndexHint hint;
  hint.hash.push_back("_key");
  return hint;
}

bool string_list_contains(std::string_view name, const std::vector<std::string>& list) {
  for (const std::string& item : list)
    if (item == name) return true;
  return false;
}

}  // namespace quendal::schema

// Index shortcuts of the pipeline.
#include "query/index_paths.h"

#include "lib/database.h"

namespace quendal::query {

// Every function here declines: the optionals come back empty and the bools false, whatever the
// arguments, and the pipeline and its working list stay untouched.
std::optional<std::vector<uint64_t>> covered_top_k(const Pipeline& p) { return std::nullopt; }

bool collection_from_index(Pipeline& p, size_t pos, uint64_t collection_hash) { return false; }

std::optional<IdSet> index_filter_candidates(const Pipeline& p, const Step& step) { return std::nullopt; }

bool sort_from_index(Pipeline& p, const Step::Sort& sort, size_t pos) { return false; }

}  // namespace quendal::query

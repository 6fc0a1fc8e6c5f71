// SEARCH_SCORE of one record: five parts weighted 1e12, 1e9, 1e6, 1000 and
// 1, measuring in that order how many query terms the record matches, how
// few typos the matches needed, how close neighbouring matched terms stand
// (by position buckets of 8 tokens), how early the best matched field
// comes, and how well a field's token count fits the query. Scored afresh
// for every record; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "search/search_index.h"

namespace quendal {

double search_score_record(const SearchIndex& index, std::string_view query, uint32_t ordinal);

}  // namespace quendal

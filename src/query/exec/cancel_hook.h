// The hook that lets a long query be interrupted. Graph walks ask it every
// 4096 adjacency lists (query/graph/match_expand.cpp), and the filter scans
// that test a node at a time every 4096 nodes (field_filters.cpp); an error
// it returns ends the query with that error. The Python binding installs
// one that runs the interpreter's pending signal handlers, so Ctrl-C stops
// a runaway MATCH or WHERE.
#pragma once

#include "common/result.h"

namespace quendal {

using QueryCancelHook = Status (*)();
void set_query_cancel_hook(QueryCancelHook hook);
// What the installed hook answers; ok when none is installed.
Status poll_query_cancel();

}  // namespace quendal

// The hook that lets a long graph walk be interrupted. Walks ask it every
// 4096 adjacency lists (match_expand.cpp); an error it returns ends the
// query with that error. The Python binding installs one that runs the
// interpreter's pending signal handlers, so Ctrl-C stops a runaway MATCH.
#pragma once

#include "common/result.h"

namespace quendal {

using QueryCancelHook = Status (*)();
void set_query_cancel_hook(QueryCancelHook hook);

}  // namespace quendal

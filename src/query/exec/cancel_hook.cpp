// The process-wide cancel hook; see cancel_hook.h.
#include "query/exec/cancel_hook.h"

#include <atomic>

namespace quendal {
namespace {

std::atomic<QueryCancelHook> g_cancel_hook{nullptr};

}  // namespace

void set_query_cancel_hook(QueryCancelHook hook) { g_cancel_hook.store(hook); }

Status poll_query_cancel() {
  QueryCancelHook hook = g_cancel_hook.load();
  return hook ? hook() : Status{};
}

}  // namespace quendal

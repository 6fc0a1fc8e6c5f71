// The edges of one node in one direction, as the readers of a Database see
// them. On a database whose edges all live in the edge store this is the
// store's own list, handed out without a copy: one pointer and an empty
// owner, which costs no more than the pointer it replaces. When a paged
// handle's files hold edges of the node, it owns the merged list instead
// (the files' entries, then the store's). Either way it reads like a
// pointer to a list: false when the node has no list at all, `*view` and
// `view->` give the list.
//
// A view that borrows is valid until the next write to the edge store; one
// that owns is valid for its own life. Hold neither across a write.
#pragma once

#include <memory>
#include <vector>

#include "storage/edge_store.h"

namespace quendal {

class AdjView {
 public:
  using List = std::vector<AdjEntry>;

  // No list.
  AdjView() = default;
  // Borrows `list` (null: no list).
  explicit AdjView(const List* list) : list_(list) {}
  // Owns a merged list.
  explicit AdjView(List merged) : owned_(std::make_unique<List>(std::move(merged))) { list_ = owned_.get(); }

  explicit operator bool() const { return list_ != nullptr; }
  // Requires: the view has a list.
  const List& operator*() const { return *list_; }
  const List* operator->() const { return list_; }
  // The list, or null; valid while this view lives.
  const List* get() const { return list_; }
  // Whether the view holds a merged list of its own.
  bool merged() const { return owned_ != nullptr; }

 private:
  const List* list_ = nullptr;
  std::unique_ptr<List> owned_;
};

}  // namespace quendal

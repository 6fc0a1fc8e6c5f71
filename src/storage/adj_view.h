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
  // The form of a merged list the view takes over.
  using List = std::vector<AdjEntry>;

  // No list.
  AdjView() = default;
  // Borrows `list` (null: no list).
  explicit AdjView(const AdjList* list) : list_(list) {}
  // Owns a merged list.
  explicit AdjView(List merged) : owned_(std::make_unique<Owned>(std::move(merged))) { list_ = &owned_->view; }

  explicit operator bool() const { return list_ != nullptr; }
  // Requires: the view has a list.
  const AdjList& operator*() const { return *list_; }
  const AdjList* operator->() const { return list_; }
  // The list, or null; valid while this view lives.
  const AdjList* get() const { return list_; }
  // Whether the view holds a merged list of its own.
  bool merged() const { return owned_ != nullptr; }

 private:
  // A merged list and the view over it; the view's address is what list_
  // holds, so the pair lives on the heap and moves with the AdjView.
  struct Owned {
    explicit Owned(List l) : entries(std::move(l)), view(entries.data(), entries.size()) {}
    List entries;
    AdjList view;
  };
  const AdjList* list_ = nullptr;
  std::unique_ptr<Owned> owned_;
};

}  // namespace quendal

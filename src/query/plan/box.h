// A heap cell with value semantics: the one owned child of a plan node
// (the inner step of a negation, the operands of a score operator). Copying
// a Box copies what it holds; moving it leaves an empty Box behind, which
// only the iterative release code of its owners ever looks at.
#pragma once

#include <memory>
#include <utility>

namespace quendal::query {

template <typename T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  bool empty() const { return p_ == nullptr; }

  // Hands the cell over without touching what it holds.
  std::unique_ptr<T> release_cell() { return std::move(p_); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace quendal::query

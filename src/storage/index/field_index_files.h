// The field-index files a paged open loads beside (or in place of) the
// in-memory ordered indexes, by (collection hash, field name). An image is
// never changed: the first write that touches its collection takes it out
// of this map and turns it into an in-memory index, which the usual upkeep
// then keeps. A std::map, because images are few and are found by
// collection for that hand-over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quendal {

struct FieldIndexFile;

// One image handed over by take_collection.
struct TakenFieldIndexFile {
  uint64_t collection_hash = 0;
  std::string field;
  std::shared_ptr<const FieldIndexFile> file;
};

class FieldIndexFiles {
 public:
  bool contains(uint64_t collection_hash, std::string_view field) const {
    return files_.find(std::pair(collection_hash, field)) != files_.end();
  }
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }

  // The image of the pair, or null.
  const FieldIndexFile* find(uint64_t collection_hash, std::string_view field) const {
    auto it = files_.find(std::pair(collection_hash, field));
    return it == files_.end() ? nullptr : it->second.get();
  }
  // Stores the image under the pair, replacing an earlier one.
  void put(uint64_t collection_hash, std::string field, std::shared_ptr<const FieldIndexFile> file) {
    files_.insert_or_assign(std::pair(collection_hash, std::move(field)), std::move(file));
  }
  // Drops the image of the pair; false when there is none.
  bool erase(uint64_t collection_hash, std::string_view field) {
    auto it = files_.find(std::pair(collection_hash, field));
    if (it == files_.end()) return false;
    files_.erase(it);
    return true;
  }
  // Takes every image of one collection out of the map, in field order.
  std::vector<TakenFieldIndexFile> take_collection(uint64_t collection_hash) {
    std::vector<TakenFieldIndexFile> out;
    auto it = files_.lower_bound(std::pair(collection_hash, std::string_view()));
    while (it != files_.end() && it->first.first == collection_hash) {
      out.push_back(TakenFieldIndexFile{collection_hash, it->first.second, std::move(it->second)});
      it = files_.erase(it);
    }
    return out;
  }
  // Calls f(collection hash, field) for every image, in key order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [key, file] : files_) f(key.first, std::string_view(key.second));
  }
  // The collections that hold at least one image, ascending.
  std::vector<uint64_t> collections() const {
    std::vector<uint64_t> out;
    for (const auto& [key, file] : files_)
      if (out.empty() || out.back() != key.first) out.push_back(key.first);
    return out;
  }

 private:
  struct Order {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  // Shared so that the map can be declared before the file type exists.
  std::map<std::pair<uint64_t, std::string>, std::shared_ptr<const FieldIndexFile>, Order> files_;
};

}  // namespace quendal

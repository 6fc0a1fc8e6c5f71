// The field-index files a paged or read-only open loads in place of the
// in-memory ordered indexes, by (collection hash, field name). The open
// work defines FieldIndexFile and fills this map; until then every
// database holds it empty, and readers that ask for a pair find nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quendal {

struct FieldIndexFile;

class FieldIndexFiles {
 public:
  bool contains(uint64_t collection_hash, std::string_view field) const {
    return files_.find(std::pair(collection_hash, field)) != files_.end();
  }
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }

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

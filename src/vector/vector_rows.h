// The row image of a vector store: every vector of the store as one row
// of a contiguous, aligned matrix, in the store's iteration order, with
// the ids alongside. Scans that compare a query with every stored vector
// (the k-nearest search without an index, the vector score maps) read the
// rows in order instead of chasing one allocation per vector.
//
// The image is a copy for one version of the store. The store's slot keeps
// it; a request made while the store is unchanged since the image was
// built gets it, and the image is (re)built at the second request after a
// change, so that alternating writes and scans never copy more than they
// scan. Stores whose vectors differ in length have no image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vector/vector_store.h"

namespace quendal {

struct FreeDeleter {
  void operator()(void* p) const;
};

// Uninitialised memory for `bytes` of rows, 64-byte aligned, on huge pages
// when it is large and the kernel grants them; null when out of memory.
float* allocate_rows(size_t bytes);

struct VectorRows {
  size_t n = 0;
  size_t dim = 0;
  size_t row = 0;  // floats from one row to the next (dim rounded up to 16)
  std::vector<NodeId> ids;
  std::unique_ptr<float[], FreeDeleter> rows;

  const float* vec(size_t i) const { return rows.get() + i * row; }
};

struct VectorRowsCache {
  std::mutex lock;
  std::shared_ptr<const VectorRows> rows;
  uint64_t version = 0;
  uint64_t requests = 0;  // since the store's last change
  bool unusable = false;
  void clear();
};

// The store's image, or null (see above). Safe from several readers.
std::shared_ptr<const VectorRows> vector_rows_of(const VectorStore& store);

}  // namespace quendal

// The nesting bound for documents taken from outside (payloads, edge
// attributes, conditions and assignments, and the JSON texts an INSERT
// stores as values): deep enough for any real document, shallow enough
// that reading, writing and releasing a value cannot exhaust the stack. It
// sits here, below every layer that reads such a document, so that the
// statement parser and the stores agree on it.
#pragma once

namespace quendal {

inline constexpr int kDocumentMaxDepth = 512;

}  // namespace quendal

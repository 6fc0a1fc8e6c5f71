// The term map: an acyclic finite-state transducer from byte-string keys
// to u64 values, the byte form of the three key maps of a search index and
// stored unchanged in search.bin. Keys sharing a prefix share the path from
// the root, equal suffix structures are written once, and a key's value is
// the sum of the outputs along its path plus the final output of the node
// it ends in. The map is written once from ascending keys and read in
// place: a lookup touches only the nodes on its key's path.
//
// Layout (integers little-endian; an address is the offset of a node's last
// byte, its state byte, and nodes are decoded backwards from there):
//   0   u64 version (written 3; 1 and 2 are read, 2 and 3 with index tables)
//   8   u64 map type (written 0, ignored)
//   16  the nodes, each after every node it points to
//   then u64 key count, u64 root address, and (version 3) the masked
//   CRC-32C of every earlier byte. Address 0 is the empty final node.
// State byte: 11cccccc next-transition node, 10cccccc one-transition node,
// 0fnnnnnn many-transition node (f final, n transitions or 0 for a count
// byte); c is the common-input code of the input byte, 0 when the byte is
// stored. The node layouts are in term_map.cpp beside their encoder.
//
// Maps come from files: every decode checks that the node's bytes lie in
// the node area, pack sizes, deltas and counts, and a damaged map reads as
// a refused one. Traversals are iterative: a key is as long as a token.
// Streams stay bounded on a damaged map whose nodes share paths: a subtree
// that gives no key where one must be is damage, and one an automaton
// prunes is walked once per automaton state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quendal::term_map {

constexpr uint64_t kWriteVersion = 3;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMinSize = 36;
// Many-transition nodes above this many transitions carry the 256-byte
// index table (versions 2 and 3).
constexpr size_t kIndexTableAbove = 32;

// Builds a map from keys given in strictly ascending byte order.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Refuses a key equal to or below the previous one.
  Status insert(std::string_view key, uint64_t value);
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One decoded node. Transition i (0 .. count-1) in ascending input order.
struct Node {
  enum class Kind : uint8_t { kEmptyFinal, kNext, kOne, kMany };
  Kind kind = Kind::kEmptyFinal;
  bool final = false;
  uint64_t final_output = 0;
  uint32_t count = 0;
  uint64_t base = 0;
  // kNext, kOne: the single transition.
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;
  // kMany: the tops of the blocks and the pack sizes.
  uint64_t inputs_top = 0;   // offset of the byte of transition 0
  uint64_t deltas_top = 0;   // offset of the first byte of transition 0's delta
  uint64_t outputs_top = 0;  // offset of the first byte of transition 0's output
  uint64_t table = 0;        // offset of the index table, 0 when none
  uint8_t tsize = 0;
  uint8_t osize = 0;
};

struct Transition {
  uint8_t input;
  uint64_t output;
  uint64_t target;
};

// An automaton over bytes driving a stream. States are opaque numbers.
class ByteAutomaton {
 public:
  virtual ~ByteAutomaton() = default;
  virtual uint64_t start() = 0;
  virtual uint64_t step(uint64_t state, uint8_t byte) = 0;
  virtual bool is_match(uint64_t state) = 0;
  virtual bool can_match(uint64_t state) = 0;
};

enum class StreamEnd : uint8_t { kDone, kStopped, kDamaged };

// Receives (key, value); returns false to stop the stream.
using Visitor = bool (*)(void* ctx, std::string_view key, uint64_t value);

// Reads a map in place. The bytes must outlive the reader.
class Reader {
 public:
  // Refuses a string shorter than 36 bytes, a version of 0 or above 3, and
  // a root address of 0 unless the string is the 36-byte version 3 map.
  static std::optional<Reader> open(std::string_view bytes);

  uint64_t version() const { return version_; }
  uint64_t key_count() const { return key_count_; }
  uint64_t root() const { return root_; }

  std::optional<Node> node(uint64_t address) const;
  std::optional<Transition> transition(const Node& node, uint32_t i) const;
  // Absent transition: nullopt with *damaged false.
  std::optional<Transition> find(const Node& node, uint8_t byte, bool* damaged) const;

  // The key's value; nullopt when absent or when the path is damaged
  // (*damaged tells which, when given).
  std::optional<uint64_t> get(std::string_view key, bool* damaged = nullptr) const;

  // Every key at or above the bound (all keys without one), ascending.
  StreamEnd range(const std::string* lower_bound, Visitor visit, void* ctx) const;
  // Every key the automaton accepts, ascending.
  StreamEnd search(ByteAutomaton& automaton, Visitor visit, void* ctx) const;

 private:
  StreamEnd walk(const std::string* lower_bound, ByteAutomaton* automaton, Visitor visit,
                 void* ctx) const;
  uint64_t read_packed(uint64_t at, uint8_t size) const;

  std::string_view bytes_;
  uint64_t version_ = 0;
  uint64_t key_count_ = 0;
  uint64_t root_ = 0;
  uint64_t node_end_ = 0;  // first byte past the node area
};

}  // namespace quendal::term_map

// The term map's writer and reader. The writer keeps only the path of the
// previous key (the unfinished nodes) and a cache of 10000 two-entry
// buckets of written nodes; a node equal to a cached one is not written
// again. Node layouts, from the node's first byte (its base) to its state
// byte (its address):
//   next-transition: [input] state          (target = base - 1, output 0)
//   one-transition:  [output:O] delta:T pack [input] state
//   many-transition: [final output:O] outputs:n*O deltas:n*T inputs:n
//                    [index table:256] pack [count] state
// where the blocks of a many-transition node hold transition n-1 first and
// transition 0 last, pack = T << 4 | O, and [input] is present only when
// the byte has no common-input code.
#include "search/term_map.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <set>

#include "common/crc32c.h"

namespace quendal::term_map {
namespace {

constexpr char kCommonInputs[] =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(sizeof(kCommonInputs) == 64);

constexpr std::array<uint8_t, 256> make_codes() {
  std::array<uint8_t, 256> codes{};
  for (uint8_t i = 0; i < 63; ++i) codes[static_cast<uint8_t>(kCommonInputs[i])] = i + 1;
  return codes;
}
constexpr std::array<uint8_t, 256> kCodes = make_codes();

uint8_t pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

constexpr uint8_t kNextKind = 0xC0;
constexpr uint8_t kOneKind = 0x80;
constexpr uint8_t kFinalFlag = 0x40;
constexpr size_t kCacheBuckets = 10000;
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001B3ULL;

struct Arc {
  uint8_t input;
  uint64_t output;
  uint64_t target;
  bool operator==(const Arc&) const = default;
};

struct Compiled {
  bool final = false;
  uint64_t final_output = 0;
  std::vector<Arc> arcs;
  bool operator==(const Compiled&) const = default;
};

struct Unfinished {
  Compiled node;
  bool has_pending = false;
  uint8_t pending_input = 0;
  uint64_t pending_output = 0;
};

struct CacheEntry {
  bool used = false;
  Compiled node;
  uint64_t address = 0;
};

}  // namespace

struct Writer::State {
  std::string buf;
  std::string prev;
  bool has_prev = false;
  uint64_t key_count = 0;
  uint64_t last_written = 1;
  std::vector<std::array<CacheEntry, 2>> cache{kCacheBuckets};
  std::vector<Unfinished> stack{1};

  void put_packed(uint64_t v, uint8_t size) {
    for (uint8_t k = 0; k < size; ++k) buf.push_back(static_cast<char>(v >> (8 * k)));
  }
  void put_u64(uint64_t v) { put_packed(v, 8); }
  void put_byte(uint8_t b) { buf.push_back(static_cast<char>(b)); }

  uint64_t write_node(const Compiled& n);
  uint64_t compile(const Compiled& n);
  void freeze_below(size_t depth);
};

uint64_t Writer::State::write_node(const Compiled& n) {
  uint64_t base = buf.size();
  auto delta_of = [&](uint64_t target) { return target == 0 ? 0 : base - target; };
  if (!n.final && n.arcs.size() == 1) {
    const Arc& a = n.arcs[0];
    uint8_t code = kCodes[a.input];
    if (a.target == last_written && a.output == 0) {
      if (code == 0) put_byte(a.input);
      put_byte(kNextKind | code);
    } else {
      uint64_t delta = delta_of(a.target);
      uint8_t t = pack_size(delta);
      uint8_t o = a.output == 0 ? 0 : pack_size(a.output);
      put_packed(a.output, o);
      put_packed(delta, t);
      put_byte(static_cast<uint8_t>(t << 4 | o));
      if (code == 0) put_byte(a.input);
      put_byte(kOneKind | code);
    }
  } else {
    size_t count = n.arcs.size();
    uint8_t t = 0;
    bool any_output = n.final_output != 0;
    for (const Arc& a : n.arcs) {
      t = std::max(t, pack_size(delta_of(a.target)));
      any_output = any_output || a.output != 0;
    }
    uint8_t o = 0;
    if (any_output) {
      o = pack_size(n.final_output);
      for (const Arc& a : n.arcs) o = std::max(o, pack_size(a.output));
    }
    if (n.final && o != 0) put_packed(n.final_output, o);
    if (o != 0)
      for (size_t i = count; i-- > 0;) put_packed(n.arcs[i].output, o);
    for (size_t i = count; i-- > 0;) put_packed(delta_of(n.arcs[i].target), t);
    for (size_t i = count; i-- > 0;) put_byte(n.arcs[i].input);
    if (count > kIndexTableAbove) {
      std::array<uint8_t, 256> table;
      table.fill(255);
      for (size_t i = 0; i < count; ++i) table[n.arcs[i].input] = static_cast<uint8_t>(i);
      buf.append(reinterpret_cast<const char*>(table.data()), table.size());
    }
    put_byte(static_cast<uint8_t>(t << 4 | o));
    bool count_in_state = count >= 1 && count <= 63;
    if (!count_in_state) put_byte(count == 256 ? 1 : static_cast<uint8_t>(count));
    put_byte(static_cast<uint8_t>((n.final ? kFinalFlag : 0) | (count_in_state ? count : 0)));
  }
  last_written = buf.size() - 1;
  return last_written;
}

uint64_t Writer::State::compile(const Compiled& n) {
  if (n.final && n.arcs.empty() && n.final_output == 0) return 0;
  uint64_t h = kFnvOffset;
  auto mix = [&](uint64_t v) { h = (h ^ v) * kFnvPrime; };
  mix(n.final ? 1 : 0);
  mix(n.final_output);
  for (const Arc& a : n.arcs) {
    mix(a.input);
    mix(a.output);
    mix(a.target);
  }
  auto& bucket = cache[h % kCacheBuckets];
  if (bucket[0].used && bucket[0].node == n) return bucket[0].address;
  if (bucket[1].used && bucket[1].node == n) {
    std::swap(bucket[0], bucket[1]);
    return bucket[0].address;
  }
  uint64_t address = write_node(n);
  bucket[1] = std::move(bucket[0]);
  bucket[0] = CacheEntry{true, n, address};
  return address;
}

// Compiles every unfinished node deeper than `depth`, deepest first, and
// points the pending transition at `depth` to the last one compiled.
void Writer::State::freeze_below(size_t depth) {
  bool popped = false;
  uint64_t last = 0;
  while (stack.size() > depth + 1) {
    Unfinished u = std::move(stack.back());
    stack.pop_back();
    if (popped) u.node.arcs.push_back(Arc{u.pending_input, u.pending_output, last});
    last = compile(u.node);
    popped = true;
  }
  if (popped) {
    Unfinished& at = stack[depth];
    at.node.arcs.push_back(Arc{at.pending_input, at.pending_output, last});
    at.has_pending = false;
  }
}

Writer::Writer() : s_(std::make_unique<State>()) {
  s_->buf.reserve(10240);
  s_->put_u64(kWriteVersion);
  s_->put_u64(0);
}

Writer::~Writer() = default;

Status Writer::insert(std::string_view key, uint64_t value) {
  State& s = *s_;
  if (s.has_prev) {
    if (key == s.prev) return make_error("term map: duplicate key");
    if (key < s.prev) return make_error("term map: key out of order");
  }
  s.prev.assign(key);
  s.has_prev = true;
  if (key.empty()) {
    s.key_count = 1;
    s.stack[0].node.final = true;
    s.stack[0].node.final_output = value;
    return {};
  }
  uint64_t r = value;
  size_t i = 0;
  while (i < key.size() && s.stack[i].has_pending &&
         s.stack[i].pending_input == static_cast<uint8_t>(key[i])) {
    Unfinished& at = s.stack[i];
    uint64_t c = std::min(at.pending_output, r);
    uint64_t excess = at.pending_output - c;
    if (excess != 0) {
      Unfinished& next = s.stack[i + 1];
      if (next.node.final) next.node.final_output += excess;
      for (Arc& a : next.node.arcs) a.output += excess;
      if (next.has_pending) next.pending_output += excess;
    }
    at.pending_output = c;
    r -= c;
    ++i;
  }
  // Requires: a key that is a prefix of the previous one was refused above.
  assert(i < key.size());
  ++s.key_count;
  s.freeze_below(i);
  Unfinished& at = s.stack[i];
  at.has_pending = true;
  at.pending_input = static_cast<uint8_t>(key[i]);
  at.pending_output = r;
  for (size_t j = i + 1; j < key.size(); ++j) {
    Unfinished u;
    u.has_pending = true;
    u.pending_input = static_cast<uint8_t>(key[j]);
    s.stack.push_back(std::move(u));
  }
  Unfinished last;
  last.node.final = true;
  s.stack.push_back(std::move(last));
  return {};
}

std::string Writer::finish() {
  State& s = *s_;
  s.freeze_below(0);
  uint64_t root = s.compile(s.stack[0].node);
  s.put_u64(s.key_count);
  s.put_u64(root);
  uint32_t crc = crc32c_mask(crc32c(s.buf));
  s.put_packed(crc, 4);
  return std::move(s.buf);
}

// ---- Reader ----

namespace {

uint64_t load_u64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(b[at + k]);
  return v;
}

}  // namespace

std::optional<Reader> Reader::open(std::string_view bytes) {
  if (bytes.size() < kMinSize) return std::nullopt;
  Reader r;
  r.bytes_ = bytes;
  r.version_ = load_u64(bytes, 0);
  if (r.version_ == 0 || r.version_ > 3) return std::nullopt;
  size_t footer = r.version_ == 3 ? 20 : 16;
  r.node_end_ = bytes.size() - footer;
  r.key_count_ = load_u64(bytes, r.node_end_);
  r.root_ = load_u64(bytes, r.node_end_ + 8);
  if (r.root_ == 0 && !(r.version_ == 3 && bytes.size() == kMinSize)) return std::nullopt;
  return r;
}

uint64_t Reader::read_packed(uint64_t at, uint8_t size) const {
  uint64_t v = 0;
  for (int k = size - 1; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(bytes_[at + k]);
  return v;
}

std::optional<Node> Reader::node(uint64_t address) const {
  Node n;
  if (address == 0) {
    n.final = true;
    return n;
  }
  if (address < kHeaderSize || address >= node_end_) return std::nullopt;
  // `p` is the lowest byte consumed so far; `take(k)` claims the k bytes
  // below it, refusing to step under the node area.
  uint64_t p = address;
  auto take = [&](uint64_t k) {
    if (p - kHeaderSize < k) return false;
    p -= k;
    return true;
  };
  auto byte_at = [&](uint64_t at) { return static_cast<uint8_t>(bytes_[at]); };
  uint8_t state = byte_at(address);
  uint8_t code = state & 63;
  switch (state >> 6) {
    case 3:  // next-transition
    case 2: {  // one-transition
      n.kind = (state >> 6) == 3 ? Node::Kind::kNext : Node::Kind::kOne;
      n.count = 1;
      if (code == 0) {
        if (!take(1)) return std::nullopt;
        n.input = byte_at(p);
      } else {
        n.input = static_cast<uint8_t>(kCommonInputs[code - 1]);
      }
      if (n.kind == Node::Kind::kNext) {
        n.base = p;
        n.target = p - 1;
        return n;
      }
      if (!take(1)) return std::nullopt;
      uint8_t pack = byte_at(p);
      n.tsize = pack >> 4;
      n.osize = pack & 15;
      if (n.tsize < 1 || n.tsize > 8 || n.osize > 8) return std::nullopt;
      if (!take(n.tsize)) return std::nullopt;
      uint64_t delta = read_packed(p, n.tsize);
      if (!take(n.osize)) return std::nullopt;
      n.output = n.osize == 0 ? 0 : read_packed(p, n.osize);
      n.base = p;
      if (delta > n.base) return std::nullopt;
      n.target = delta == 0 ? 0 : n.base - delta;
      return n;
    }
    case 0:
    case 1: {  // many-transition
      n.kind = Node::Kind::kMany;
      n.final = (state & kFinalFlag) != 0;
      n.count = code;
      if (code == 0) {
        if (!take(1)) return std::nullopt;
        uint8_t c = byte_at(p);
        n.count = c == 1 ? 256 : c;
      }
      if (!take(1)) return std::nullopt;
      uint8_t pack = byte_at(p);
      n.tsize = pack >> 4;
      n.osize = pack & 15;
      if (n.tsize > 8 || n.osize > 8 || (n.count > 0 && n.tsize == 0)) return std::nullopt;
      if (n.count > kIndexTableAbove && version_ >= 2) {
        if (!take(256)) return std::nullopt;
        n.table = p;
      }
      n.inputs_top = p - 1;
      if (!take(n.count)) return std::nullopt;
      n.deltas_top = p;
      if (!take(uint64_t{n.count} * n.tsize)) return std::nullopt;
      n.outputs_top = p;
      if (!take(uint64_t{n.count} * n.osize)) return std::nullopt;
      if (n.final && n.osize != 0) {
        if (!take(n.osize)) return std::nullopt;
        n.final_output = read_packed(p, n.osize);
      }
      n.base = p;
      return n;
    }
  }
  return std::nullopt;
}

std::optional<Transition> Reader::transition(const Node& n, uint32_t i) const {
  switch (n.kind) {
    case Node::Kind::kEmptyFinal:
      return std::nullopt;
    case Node::Kind::kNext:
    case Node::Kind::kOne:
      return Transition{n.input, n.output, n.target};
    case Node::Kind::kMany: {
      uint8_t input = static_cast<uint8_t>(bytes_[n.inputs_top - i]);
      uint64_t delta = read_packed(n.deltas_top - uint64_t{i + 1} * n.tsize, n.tsize);
      uint64_t output =
          n.osize == 0 ? 0 : read_packed(n.outputs_top - uint64_t{i + 1} * n.osize, n.osize);
      if (delta > n.base) return std::nullopt;
      return Transition{input, output, delta == 0 ? 0 : n.base - delta};
    }
  }
  return std::nullopt;
}

std::optional<Transition> Reader::find(const Node& n, uint8_t byte, bool* damaged) const {
  *damaged = false;
  switch (n.kind) {
    case Node::Kind::kEmptyFinal:
      return std::nullopt;
    case Node::Kind::kNext:
    case Node::Kind::kOne:
      if (n.input != byte) return std::nullopt;
      return Transition{n.input, n.output, n.target};
    case Node::Kind::kMany: {
      uint32_t index = n.count;
      if (n.table != 0) {
        index = static_cast<uint8_t>(bytes_[n.table + byte]);
        if (index >= n.count) return std::nullopt;
      } else {
        for (uint32_t i = 0; i < n.count; ++i) {
          if (static_cast<uint8_t>(bytes_[n.inputs_top - i]) == byte) {
            index = i;
            break;
          }
        }
        if (index == n.count) return std::nullopt;
      }
      auto t = transition(n, index);
      if (!t) *damaged = true;
      return t;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> Reader::get(std::string_view key, bool* damaged) const {
  bool bad = false;
  if (damaged == nullptr) damaged = &bad;
  *damaged = false;
  auto n = node(root_);
  uint64_t sum = 0;
  for (char ch : key) {
    if (!n) break;
    auto t = find(*n, static_cast<uint8_t>(ch), damaged);
    if (!t) return std::nullopt;
    sum += t->output;
    n = node(t->target);
  }
  if (!n) {
    *damaged = true;
    return std::nullopt;
  }
  if (!n->final) return std::nullopt;
  return sum + n->final_output;
}

StreamEnd Reader::range(const std::string* lower_bound, Visitor visit, void* ctx) const {
  return walk(lower_bound, nullptr, visit, ctx);
}

StreamEnd Reader::search(ByteAutomaton& automaton, Visitor visit, void* ctx) const {
  return walk(nullptr, &automaton, visit, ctx);
}

StreamEnd Reader::walk(const std::string* bound, ByteAutomaton* automaton, Visitor visit,
                       void* ctx) const {
  struct Frame {
    Node node;
    uint64_t address;
    uint32_t next;
    uint64_t sum;
    uint64_t state;
    bool tight;  // the path so far equals the bound's prefix
    uint64_t emitted_before;  // keys emitted when the node was entered
  };
  std::vector<Frame> stack;
  std::string key;
  uint64_t emitted = 0;
  // A damaged map can share nodes so that the paths below one node are
  // exponentially many. Every node of a sound map but the empty map's
  // root leads to a key, so a subtree the stream leaves without a key is
  // damage when nothing pruned it; otherwise it is remembered by (node,
  // automaton state), which settles its answer, and never walked again.
  // The walk is then bounded by the emitted keys (at most the key count)
  // and the distinct (node, state) pairs. Remembering starts only once the
  // walk has entered more nodes than the node area has bytes, so that the
  // walks of sound maps pay nothing for it.
  std::set<std::pair<uint64_t, uint64_t>> barren;
  uint64_t entered = 0;
  // Enters a node: emits its key when it qualifies. False on a damaged node.
  auto enter = [&](uint64_t address, uint64_t sum, uint64_t state, bool tight,
                   StreamEnd* end) {
    auto n = node(address);
    if (!n) {
      *end = StreamEnd::kDamaged;
      return false;
    }
    uint64_t before = emitted;
    ++entered;
    bool emit = n->final;
    if (tight && key.size() < bound->size()) emit = false;
    if (automaton != nullptr && emit) emit = automaton->is_match(state);
    if (emit) {
      // A sound map has key_count keys; more means shared damaged nodes.
      if (++emitted > key_count_) {
        *end = StreamEnd::kDamaged;
        return false;
      }
      if (!visit(ctx, key, sum + n->final_output)) {
        *end = StreamEnd::kStopped;
        return false;
      }
    }
    stack.push_back(Frame{*n, address, 0, sum, state, tight, before});
    return true;
  };
  StreamEnd end = StreamEnd::kDone;
  uint64_t start = automaton != nullptr ? automaton->start() : 0;
  if (!enter(root_, 0, start, bound != nullptr, &end)) return end;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.node.count) {
      if (!f.tight && emitted == f.emitted_before) {
        if (automaton == nullptr && key_count_ != 0) return StreamEnd::kDamaged;
        if (entered > node_end_) barren.emplace(f.address, f.state);
      }
      stack.pop_back();
      if (!key.empty() && !stack.empty()) key.pop_back();
      continue;
    }
    uint32_t i = f.next++;
    auto t = transition(f.node, i);
    if (!t) return StreamEnd::kDamaged;
    bool tight = f.tight;
    if (tight && key.size() < bound->size()) {
      uint8_t want = static_cast<uint8_t>((*bound)[key.size()]);
      if (t->input < want) continue;
      tight = t->input == want;
    } else {
      tight = false;
    }
    uint64_t state = f.state;
    if (automaton != nullptr) {
      state = automaton->step(f.state, t->input);
      if (!automaton->can_match(state)) continue;
    }
    if (!tight && !barren.empty() && barren.count({t->target, state}) != 0) continue;
    uint64_t sum = f.sum + t->output;
    key.push_back(static_cast<char>(t->input));
    if (!enter(t->target, sum, state, tight, &end)) return end;
  }
  // A whole-map stream of a sound map gives exactly its key count.
  if (bound == nullptr && automaton == nullptr && emitted != key_count_) return StreamEnd::kDamaged;
  return StreamEnd::kDone;
}

}  // namespace quendal::term_map

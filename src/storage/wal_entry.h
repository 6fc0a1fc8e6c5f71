// The log records that the node and edge writes append before they change
// memory. Each kind carries the caller's texts exactly as given (payload,
// attribute, condition and assignment JSON unparsed), so that replaying a
// record repeats the same call. An entry is built just to be encoded, so
// its members view the caller's texts instead of copying them.
#pragma once

#include <span>
#include <string_view>
#include <variant>

namespace quendal {

struct WalPut {
  std::string_view slug;
  std::string_view payload;
};

struct WalRemove {
  std::string_view slug;
};

struct WalLink {
  std::string_view from;
  std::string_view to;
  std::string_view edge_type;
};

struct WalLinkMeta {
  std::string_view from;
  std::string_view to;
  std::string_view edge_type;
  std::string_view meta;
};

struct WalUnlink {
  std::string_view from;
  std::string_view to;
  std::string_view edge_type;
};

struct WalUnlinkWhere {
  std::string_view from;
  std::string_view to;
  std::string_view edge_type;
  std::string_view props;
};

struct WalUpdateEdge {
  std::string_view from;
  std::string_view to;
  std::string_view edge_type;
  std::string_view props;
  std::string_view sets;
};

struct WalPutVector {
  std::string_view slug;
  std::string_view field;
  std::span<const float> data;
};

using WalEntry = std::variant<WalPut, WalRemove, WalLink, WalLinkMeta, WalUnlink, WalUnlinkWhere,
                              WalUpdateEdge, WalPutVector>;

}  // namespace quendal

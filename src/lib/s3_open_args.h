// What `open_s3` is given: the publication's address, the credentials
// that sign its requests, and the local payload cache. The session declares
// the open with it and the remote open (persist/remote_open.h) carries it
// out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quendal {

// The arguments of DB.open_s3, as the binding converted them.
struct S3OpenArgs {
  std::string url;
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  uint64_t cache_budget_bytes = 0;
  std::optional<std::string> cache_dir;
  std::optional<std::string> endpoint;
  bool allow_http = false;
};

}  // namespace quendal

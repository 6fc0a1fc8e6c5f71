// What every fetch of a remote open needs: the client of one bucket and
// the key prefix inside it. The open builds one RemoteEngine from the
// "s3://bucket/prefix" address and borrows it for its whole run; the
// payload cache of the opened database keeps its own reference to the
// client, so the database outlives the engine.
//
// libcurl stands in for the runtime as well as the client: every request
// runs to completion on the calling thread, so there is nothing else to
// start or stop.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/remote/object_store.h"

namespace quendal::remote {

struct RemoteEngine {
  ObjectStoreHandle store;
  // The bucket the client addresses; names the publication in the spill
  // directory's marker.
  std::string bucket;
  // As it follows the bucket name in the address; may be empty, may end
  // in "/".
  std::string prefix;
};

// The bucket and the prefix of an "s3://bucket/prefix" address: the text
// after "s3://" split at its first "/". Anything that does not begin with
// exactly "s3://" fails with "expected s3:// URL, got: <url>".
struct S3Address {
  std::string bucket;
  std::string prefix;
};
Result<S3Address> parse_s3_url(std::string_view url);

// The store path of a database file under the engine's prefix.
std::string object_path(const RemoteEngine& engine, std::string_view name);

// The whole object of a database file: "fetching <name>: <store error>"
// when the request fails (a missing object included), "reading <name>:
// <store error>" when its body cannot be read in full.
Result<std::string> fetch_object(const RemoteEngine& engine, std::string_view name);

// The error text of a failed request for the object `name`, as above.
std::string fetch_error_text(std::string_view name, const StoreError& error);

}  // namespace quendal::remote

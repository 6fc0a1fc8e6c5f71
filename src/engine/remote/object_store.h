// The object-store client: signed GET requests to an S3-compatible store,
// for a whole object or for a byte range of one. It is the only place that
// talks to the network, and it never writes, lists or deletes.
//
// Built on one libcurl easy handle, driven on the calling thread and kept
// behind a mutex (the handle is shared by the open and the payload cache).
// Every request is signed by libcurl's SigV4 ("aws:amz:<region>:s3"), with
// the x-amz-content-sha256 header of an empty body added by hand, since
// the store checks it and libcurl does not send it. With an endpoint,
// objects are addressed path-style as <endpoint>/<bucket>/<path>; without
// one, at the region's endpoint in virtual-hosted style.
//
// Transport rules: https only, plain http only when allowed; no redirects;
// TLS verification left on; one request time-out (30 s) bounds both the
// connect and any stall of a transfer (below 1 byte/s for that long, as
// libcurl's low-speed limit), so that a silent store, before or in the
// middle of a body, cannot hang the caller for longer.
//
// Retries: a server error (5xx, 503 SlowDown included), a throttling
// answer (429) or a connection that broke before the answer was whole is
// sent again, at most 3 times, after pauses of 100, 200 and 400 ms; the
// last failure is the one reported. Other answers (a 4xx, a refused
// connection, a time-out) are reported at once. Every attempt counts in
// request_count.
//
// The credentials are held only here and never enter an error text: a
// store error is "HTTP <status> <S3 error code>" (the response body is
// never shown, since stores echo the request in it) or libcurl's error
// text. It never names the object: the caller's "fetching <name>: ..."
// does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quendal::remote {

struct StoreConfig {
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::optional<std::string> endpoint;
  bool allow_http = false;
};

// A failed request: its display text, whether the store said that the
// object does not exist (HTTP 404 with the error code NoSuchKey), and
// whether the failure came while reading the body of a successful answer
// (cut short, stalled, a broken connection), which callers report as
// "reading" rather than "fetching".
struct StoreError {
  std::string text;
  bool not_found = false;
  bool in_body = false;
};

class ObjectStore {
 public:
  // A client for one bucket. Fails with "curl init: ..." when libcurl
  // cannot start, and with "S3 init: ..." when the settings are refused,
  // as a plain http endpoint without allow_http is. Sends nothing.
  static Result<std::shared_ptr<ObjectStore>> connect(const StoreConfig& config);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // The whole object at a store path.
  Result<std::string, StoreError> get(std::string_view path);
  // Bytes [start, end) of the object; anything but a 206 answer of exactly
  // that length is an error. When `object_size` is given, it receives the
  // length of the whole object as the answer's Content-Range states it
  // (left alone when the answer does not state one).
  Result<std::string, StoreError> get_range(std::string_view path, uint64_t start, uint64_t end,
                                            uint64_t* object_size = nullptr);

  // Requests sent so far.
  uint64_t request_count() const;

  struct State;

 private:
  explicit ObjectStore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The shared, reference-counted client of one bucket.
using ObjectStoreHandle = std::shared_ptr<ObjectStore>;

// The request time-out in milliseconds: the connect time-out, and, rounded
// up to whole seconds, how long a transfer may stay below 1 byte/s.
inline constexpr long kRequestTimeoutMs = 30000;

// Test hook: lowers the request time-out; 0 restores kRequestTimeoutMs.
// Applies to requests sent afterwards.
void TEST_set_store_timeout(long timeout_ms);

}  // namespace quendal::remote

// Addresses and whole-object fetches of a remote open.
#include "engine/remote/remote_engine.h"

#include "engine/remote/store_path.h"

namespace quendal::remote {

// Splits a store address into bucket and prefix, and fetches whole objects by file name:
// fetch_object builds the path under the prefix, runs the get and adds the object's name to any
// store error.
Result<S3Address> parse_s3_url(std::string_view url) {
  if (url.substr(0, 5) != "s3://") return make_error("expected s3:// URL, got: " + std::string(url));
  std::string_view rest = url.substr(5);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return S3Address{std::string(rest), {}};
  return S3Address{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string object_path(const RemoteEngine& engine, std::string_view name) {
  // Calls the overload taking the prefix text, not itself.
  return object_path(engine.prefix, name);
}

std::string fetch_error_text(std::string_view name, const StoreError& error) {
  return (error.in_body ? "reading " : "fetching ") + std::string(name) + ": " + error.text;
}

Result<std::string> fetch_object(const RemoteEngine& engine, std::string_view name) {
  Result<std::string, StoreError> body = engine.store->get(object_path(engine, name));
  if (!body.ok()) return make_error(fetch_error_text(name, body.error()));
  return std::move(body).value();
}

}  // namespace quendal::remote

// Signed GET requests over libcurl (see object_store.h).
#include "engine/remote/object_store.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/remote/store_path.h"

namespace quendal::remote {
namespace {

// SHA-256 of the empty body every GET carries.
constexpr const char* kEmptyBodyHash =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An error answer's body is read only for its <Code>; more is not kept.
constexpr size_t kErrorBodyLimit = 64 << 10;

// The retry policy: a failure that may pass (see retryable) is sent again
// at most three times, after pauses that add up to 700 ms.
constexpr int kRetries = 3;
constexpr int kRetryPauseMs[kRetries] = {100, 200, 400};

std::atomic<long> g_timeout_ms{kRequestTimeoutMs};

Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return make_error(std::string("curl init: ") + curl_easy_strerror(code));
  return {};
}

bool starts_with_nocase(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != head[i]) return false;
  }
  return true;
}

// The S3 error code of an error body ("NoSuchKey"), letters and digits
// only, or empty.
std::string error_code_of(std::string_view body) {
  size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return {};
  body.remove_prefix(open + 6);
  std::string code;
  for (char c : body) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word || code.size() >= 64) break;
    code.push_back(c);
  }
  return code;
}

}  // namespace

struct ObjectStore::State {
  std::mutex mutex;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string base_url;  // up to and including the "/" before the path
  std::string sigv4;
  std::string key_id;
  std::string secret;
  bool allow_http = false;
  uint64_t requests = 0;

  // The transfer of one request.
  std::string body;
  size_t limit = 0;
  bool over_limit = false;
  std::optional<uint64_t> range_total;  // from a Content-Range header
  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode last_code = CURLE_OK;  // of the last attempt

  ~State() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
    OPENSSL_cleanse(key_id.data(), key_id.size());
    OPENSSL_cleanse(secret.data(), secret.size());
  }
};

namespace {

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ObjectStore::State*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  size_t limit = status >= 200 && status < 300 ? state->limit : kErrorBodyLimit;
  if (n > limit - std::min(limit, state->body.size())) {
    state->over_limit = true;
    return 0;  // ends the transfer
  }
  state->body.append(data, n);
  return n;
}

// The object length of a "Content-Range: bytes a-b/<length>" header line;
// none for any other line, or a length of "*".
std::optional<uint64_t> content_range_total(std::string_view line) {
  if (!starts_with_nocase(line, "content-range:")) return std::nullopt;
  size_t slash = line.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : line.substr(slash + 1)) {
    if (c < '0' || c > '9') break;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ObjectStore::State*>(user);
  size_t n = size * count;
  if (std::optional<uint64_t> total = content_range_total(std::string_view(data, n)))
    state->range_total = total;
  return n;
}

Status configure(ObjectStore::State& s) {
  CURL* c = s.curl;
  const char* protocols = s.allow_http ? "http,https" : "https";
  bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_AWS_SIGV4, s.sigv4.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERNAME, s.key_id.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PASSWORD, s.secret.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.headers) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, read_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.error_text) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  if (!ok) return make_error("S3 init: this libcurl lacks a needed option");
  return {};
}

Result<std::string> base_url_of(const StoreConfig& config) {
  if (!config.endpoint)
    return "https://" + config.bucket + ".s3." + config.region + ".amazonaws.com/";
  std::string endpoint = *config.endpoint;
  if (starts_with_nocase(endpoint, "http://") && !config.allow_http)
    return make_error("S3 init: plain HTTP endpoint requires allow_http=True");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint + "/" + encode_store_path(config.bucket) + "/";
}

// Sends one GET of the path, with a range when `range` is set; the body is
// left in state.body. The caller holds the mutex.
Result<long, StoreError> perform_once(ObjectStore::State& s, std::string_view path, const char* range,
                                      size_t limit) {
  std::string url = s.base_url + encode_store_path(path);
  s.body.clear();
  s.limit = limit;
  s.over_limit = false;
  s.range_total.reset();
  s.error_text[0] = '\0';
  const long timeout_ms = g_timeout_ms.load();
  curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(s.curl, CURLOPT_RANGE, range);
  curl_easy_setopt(s.curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(s.curl, CURLOPT_LOW_SPEED_TIME, (timeout_ms + 999) / 1000);
  ++s.requests;
  CURLcode code = curl_easy_perform(s.curl);
  s.last_code = code;
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status < 300;
  if (code == CURLE_WRITE_ERROR && s.over_limit && success)
    return StoreError{"HTTP " + std::to_string(status) + " answered more bytes than asked"};
  // A failure once a status line came: in the body of a success, or in
  // the body of an error answer, which then counts by its status.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && s.over_limit) && (status == 0 || success)) {
    std::string text = s.error_text[0] ? s.error_text : curl_easy_strerror(code);
    return StoreError{text, false, success};
  }
  if (!success) {
    std::string error_code = error_code_of(s.body);
    std::string text = "HTTP " + std::to_string(status);
    if (!error_code.empty()) text += " " + error_code;
    return StoreError{text, status == 404 && error_code == "NoSuchKey"};
  }
  return status;
}

// Whether a failed attempt may succeed when sent again: a server error
// (5xx, 503 SlowDown among them), throttling (429), or a connection that
// broke before the answer was whole. A refused connection and a time-out
// are not retried: the first says nobody listens, the second has already
// waited the whole request time-out.
bool retryable(ObjectStore::State& s, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 500 || status == 429) return true;
  if (status != 0 && !(status >= 200 && status < 300)) return false;
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// perform_once, sent again after a short pause while the failure is one
// that retryable() accepts, at most kRetries times; the last failure
// stands.
Result<long, StoreError> perform(ObjectStore::State& s, std::string_view path, const char* range,
                                 size_t limit) {
  for (int attempt = 0;; ++attempt) {
    s.last_code = CURLE_OK;
    Result<long, StoreError> status = perform_once(s, path, range, limit);
    if (status.ok() || attempt == kRetries || !retryable(s, s.last_code)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs[attempt]));
  }
}

}  // namespace

ObjectStore::ObjectStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObjectStore::~ObjectStore() = default;

Result<std::shared_ptr<ObjectStore>> ObjectStore::connect(const StoreConfig& config) {
  QD_TRY(global_init());
  if (config.region.find(':') != std::string::npos)
    return make_error("S3 init: region must not contain ':'");
  auto state = std::make_unique<State>();
  QD_ASSIGN_OR_RETURN(state->base_url, base_url_of(config));
  state->sigv4 = "aws:amz:" + config.region + ":s3";
  state->key_id = config.access_key_id;
  state->secret = config.secret_access_key;
  state->allow_http = config.allow_http;
  state->curl = curl_easy_init();
  if (!state->curl) return make_error("curl init: cannot create a transfer handle");
  state->headers = curl_slist_append(nullptr, kEmptyBodyHash);
  if (!state->headers) return make_error("curl init: out of memory");
  QD_TRY(configure(*state));
  return std::shared_ptr<ObjectStore>(new ObjectStore(std::move(state)));
}

Result<std::string, StoreError> ObjectStore::get(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  Result<long, StoreError> status = perform(*state_, path, nullptr, SIZE_MAX);
  if (!status.ok()) return std::move(status).error();
  return std::move(state_->body);
}

Result<std::string, StoreError> ObjectStore::get_range(std::string_view path, uint64_t start,
                                                       uint64_t end, uint64_t* object_size) {
  // Requires: start < end.
  if (start >= end) return StoreError{"empty range"};
  std::lock_guard lock(state_->mutex);
  std::string range = std::to_string(start) + "-" + std::to_string(end - 1);
  uint64_t want = end - start;
  size_t limit = want < SIZE_MAX ? static_cast<size_t>(want) : SIZE_MAX;
  Result<long, StoreError> status = perform(*state_, path, range.c_str(), limit);
  if (!status.ok()) return std::move(status).error();
  if (*status != 206)
    return StoreError{"HTTP " + std::to_string(*status) + " to a range request"};
  if (object_size && state_->range_total) *object_size = *state_->range_total;
  if (state_->body.size() != want)
    return StoreError{"range read gave " + std::to_string(state_->body.size()) + " of " +
                      std::to_string(want) + " bytes"};
  return std::move(state_->body);
}

uint64_t ObjectStore::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void TEST_set_store_timeout(long timeout_ms) {
  g_timeout_ms = timeout_ms > 0 ? timeout_ms : kRequestTimeoutMs;
}

}  // namespace quendal::remote

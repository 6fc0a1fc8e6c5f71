// The object-store client against a loopback server that answers each
// request with a canned response: what it takes as an object, a range or
// a missing object, what its error texts show (never the body, never the
// credentials), and that a silent server cannot hang it. Also the first
// step of the remote open over the same server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "engine/remote/block_cache.h"
#include "engine/remote/object_store.h"
#include "engine/remote/remote_engine.h"
#include "lib/database.h"
#include "lib/session.h"
#include "persist/remote_open.h"
#include "persist/topology_files.h"
#include "storage/payload_store.h"

namespace quendal::remote {
namespace {

// How a canned server answers: with the response and a close, with
// nothing at all, or with the response and then nothing more while the
// connection stays open (a body that stalls).
enum class Reply { Send, Silent, SendThenHang };

// Listens on a free loopback port; each accepted connection reads one
// request head and gets `response` (as `reply` says), or the response
// `routes` gives for the request's path.
class CannedServer {
 public:
  CannedServer(std::string response, Reply reply = Reply::Send,
               std::map<std::string, std::string> routes = {})
      : response_(std::move(response)), reply_(reply), routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // The next requests get these responses, in order, before any other.
  void answer_first(std::vector<std::string> responses) {
    std::lock_guard lock(mutex_);
    first_ = std::move(responses);
  }
  // The paths requested, in order.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string path = head.substr(0, head.find(' ', 4)).substr(std::min<size_t>(4, head.size()));
      {
        std::lock_guard lock(mutex_);
        last_ = head;
        paths_.push_back(path);
      }
      ++requests_;
      auto route = routes_.find(path);
      std::string response = route == routes_.end() ? response_ : route->second;
      {
        std::lock_guard lock(mutex_);
        if (!first_.empty()) {
          response = std::move(first_.front());
          first_.erase(first_.begin());
        }
      }
      size_t range = head.find("Range: bytes=");
      if (route != routes_.end() && range != std::string::npos) {
        // A routed object answers a range request with that range.
        uint64_t first = std::stoull(head.substr(range + 13));
        uint64_t last = std::stoull(head.substr(head.find('-', range + 13) + 1));
        std::string body = route->second.substr(route->second.find("\r\n\r\n") + 4);
        response = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(last - first + 1) +
                   "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                   body.substr(first, last - first + 1);
      }
      if (reply_ != Reply::Silent) ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      if (reply_ != Reply::Send) {
        while (!stop_ && ::recv(client, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(client);
    }
  }

  std::string response_;
  Reply reply_;
  std::map<std::string, std::string> routes_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<std::string> first_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::string last_;
  std::thread thread_;
};

std::string http(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const char* kSecret = "SECRET-never-shown";
const char* kKeyId = "KEYID-never-shown";

ObjectStoreHandle client_of(const CannedServer& server) {
  StoreConfig config{"bkt", kKeyId, kSecret, "us-east-1", server.endpoint(), true};
  Result<ObjectStoreHandle> store = ObjectStore::connect(config);
  EXPECT_TRUE(store.ok());
  return store.ok() ? *store : nullptr;
}

void expect_no_credentials(const std::string& text) {
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find(kKeyId), std::string::npos) << text;
}

TEST(ObjectStore, WholeObjectAndSignedPathStyleRequest) {
  CannedServer server(http(200, "OK", "hello"));
  ObjectStoreHandle store = client_of(server);
  Result<std::string, StoreError> body = store->get("a b/x.bin");
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(*body, "hello");
  const std::string request = server.last_request();
  EXPECT_EQ(request.rfind("GET /bkt/a%20b/x.bin HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("x-amz-content-sha256: e3b0c442"), std::string::npos);
  EXPECT_NE(request.find("Authorization: AWS4-HMAC-SHA256 Credential="), std::string::npos);
  EXPECT_NE(request.find("/us-east-1/s3/aws4_request"), std::string::npos);
  // The key id travels in the signature's credential scope, the secret
  // never.
  EXPECT_EQ(request.find(kSecret), std::string::npos);
}

struct RangeCase {
  const char* name;
  std::string response;
  std::string error;  // empty: the range is taken
};

class RangeAnswer : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeAnswer, OnlyAnExact206IsTheRange) {
  CannedServer server(GetParam().response);
  ObjectStoreHandle store = client_of(server);
  Result<std::string, StoreError> bytes = store->get_range("payloads.bin", 10, 15);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(bytes.ok()) << bytes.error().text;
    EXPECT_EQ(*bytes, "abcde");
    EXPECT_NE(server.last_request().find("Range: bytes=10-14\r\n"), std::string::npos);
  } else {
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().text, GetParam().error);
    EXPECT_FALSE(bytes.error().not_found);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeAnswer,
    testing::Values(RangeCase{"partial", http(206, "Partial Content", "abcde"), ""},
                    RangeCase{"whole_object", http(200, "OK", "abcdefghijklmnopqrst"),
                              "HTTP 200 answered more bytes than asked"},
                    RangeCase{"whole_small_object", http(200, "OK", "abcde"),
                              "HTTP 200 to a range request"},
                    RangeCase{"short", http(206, "Partial Content", "abc"),
                              "range read gave 3 of 5 bytes"}));

TEST(ObjectStore, ErrorsShowStatusAndCodeOnly) {
  std::string echo = std::string("<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>") +
                     kKeyId + "</AWSAccessKeyId><CanonicalRequest>GET /</CanonicalRequest></Error>";
  CannedServer denied(http(403, "Forbidden", echo));
  Result<std::string, StoreError> r = client_of(denied)->get("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 403 SignatureDoesNotMatch");
  expect_no_credentials(r.error().text);

  CannedServer missing(http(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>"));
  r = client_of(missing)->get("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 404 NoSuchKey");
  EXPECT_TRUE(r.error().not_found);

  // A 404 without the code (a missing bucket, a proxy) is not "not found".
  CannedServer bare(http(404, "Not Found", ""));
  r = client_of(bare)->get("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 404");
  EXPECT_FALSE(r.error().not_found);
}

TEST(ObjectStore, RefusesPlainHttpUnlessAllowedAndRedirectsAreNotFollowed) {
  CannedServer server(http(301, "Moved", ""));
  StoreConfig config{"bkt", kKeyId, kSecret, "r", server.endpoint(), false};
  Result<ObjectStoreHandle> refused = ObjectStore::connect(config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "S3 init: plain HTTP endpoint requires allow_http=True");
  EXPECT_EQ(server.requests(), 0);
  Result<std::string, StoreError> r = client_of(server)->get("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 301");
}

TEST(ObjectStore, SilentServerFailsWithinTheStallTimeOut) {
  CannedServer server("", Reply::Silent);
  TEST_set_store_timeout(1000);
  auto start = std::chrono::steady_clock::now();
  Result<std::string, StoreError> r = client_of(server)->get("x");
  auto elapsed = std::chrono::steady_clock::now() - start;
  TEST_set_store_timeout(0);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_FALSE(r.error().not_found);
  expect_no_credentials(r.error().text);
}

// An answer whose body breaks off: the status said success, so the
// failure is the body's ("reading"), and the open reports it as such.
std::string cut_short(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ObjectStore, ABodyCutShortOrStalledIsABodyFailureWithinTheRequestTimeOut) {
  CannedServer short_body(cut_short("hel"));
  Result<std::string, StoreError> r = client_of(short_body)->get("x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().in_body);
  EXPECT_FALSE(r.error().not_found);
  EXPECT_EQ(fetch_error_text("x.bin", r.error()).rfind("reading x.bin: ", 0), 0u) << r.error().text;

  // The head of an answer, then silence with the connection open.
  CannedServer stalled(cut_short(""), Reply::SendThenHang);
  TEST_set_store_timeout(1000);
  auto start = std::chrono::steady_clock::now();
  r = client_of(stalled)->get("x");
  auto elapsed = std::chrono::steady_clock::now() - start;
  TEST_set_store_timeout(0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().in_body);
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  // An error answer whose body breaks off still counts by its status.
  CannedServer broken_error("HTTP/1.1 500 Internal\r\nContent-Length: 500\r\nConnection: close\r\n\r\n<Err");
  r = client_of(broken_error)->get("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 500");
  EXPECT_FALSE(r.error().in_body);
}

// A server error, throttling or a dropped connection is sent again, at
// most three times and within 2 s in all; any other answer is final.
TEST(ObjectStore, PassingFailuresAreRetriedAndOthersAreNot) {
  const std::string server_error = http(500, "Internal", "<Error><Code>InternalError</Code></Error>");
  const std::string slow_down = http(503, "Slow Down", "<Error><Code>SlowDown</Code></Error>");
  const std::string throttled = http(429, "Too Many", "");
  const std::string cut = cut_short("hel");
  CannedServer server(http(200, "OK", "hello"));
  ObjectStoreHandle store = client_of(server);
  for (const std::string& failure : {server_error, slow_down, throttled, cut}) {
    const int before = server.requests();
    server.answer_first({failure, failure});
    Result<std::string, StoreError> r = store->get("x");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, "hello");
    EXPECT_EQ(server.requests() - before, 3);
  }
  CannedServer failing(slow_down);
  ObjectStoreHandle failing_store = client_of(failing);
  auto start = std::chrono::steady_clock::now();
  Result<std::string, StoreError> r = failing_store->get_range("x", 0, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HTTP 503 SlowDown");
  EXPECT_EQ(failing.requests(), 4);
  EXPECT_EQ(failing_store->request_count(), 4u);

  for (const std::string& final_answer : {http(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>"), http(403, "Forbidden", ""), http(400, "Bad", "")}) {
    CannedServer refusing(final_answer);
    EXPECT_FALSE(client_of(refusing)->get("x").ok());
    EXPECT_EQ(refusing.requests(), 1);
  }
}

TEST(RemoteOpen, MissingManifestIsOneRequest) {
  CannedServer server(http(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>"));
  RemoteEngine engine{client_of(server), "bkt", "a//b/"};
  Result<std::unique_ptr<Database>> db = open_remote_database(engine, 0, std::nullopt);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message, "no manifest found on remote");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(server.last_request().rfind("GET /bkt/a/b/manifest.json ", 0), 0u);
}

const std::string kNotFound = http(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>");

std::string empty_snapshot() {
  std::string header("QDSNAP\0\0\3\0\0\0\0\0\0\0", 16);
  return header + R"({"version":3,"nodes":[],"edges":[]})";
}

// The objects an open of an empty publication asks for: the manifest,
// checkpoint.sums and payloads.sums (neither there: a publication from
// before the sums), the snapshot and the three field-table copies (none
// there), then gin.bin
// and search.bin only when listed with a body
// (more than the 12 bytes of an empty file). A listed but missing index
// file does not fail the open.
TEST(RemoteOpen, FetchesTheIndexFilesOnlyWhenListedWithABody) {
  for (uint64_t size : {uint64_t{12}, uint64_t{13}}) {
    std::string manifest = R"({"version":1,"generation":1,"created_unix":0,"segments":[)"
                           R"({"name":"gin.bin","size":)" + std::to_string(size) +
                           R"(,"crc32":0},{"name":"search.bin","size":12,"crc32":0}]})";
    CannedServer server(kNotFound, Reply::Send,
                        {{"/bkt/p/manifest.json", http(200, "OK", manifest)},
                         {"/bkt/p/snapshot.json", http(200, "OK", empty_snapshot())}});
    RemoteEngine engine{client_of(server), "bkt", "p"};
    Result<std::unique_ptr<Database>> db = open_remote_database(engine, 0, std::nullopt);
    ASSERT_TRUE(db.ok()) << db.error().message;
    std::vector<std::string> expected = {"/bkt/p/manifest.json", "/bkt/p/checkpoint.sums", "/bkt/p/payloads.sums",
                                         "/bkt/p/snapshot.json",
                                         "/bkt/p/field_table.bin", "/bkt/p/field_table.bin.1",
                                         "/bkt/p/field_table.bin.2"};
    if (size > 12) expected.push_back("/bkt/p/gin.bin");
    EXPECT_EQ(server.paths(), expected) << size;
  }
}

TEST(RemoteOpen, BodyFailuresOfTheManifestAndOfAnObjectAreReadingErrors) {
  CannedServer manifest(cut_short("{\"version\""));
  RemoteEngine engine{client_of(manifest), "bkt", "p"};
  Result<std::unique_ptr<Database>> db = open_remote_database(engine, 0, std::nullopt);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message.rfind("reading manifest: ", 0), 0u) << db.error().message;

  CannedServer snapshot(kNotFound, Reply::Send,
                        {{"/bkt/p/manifest.json", http(200, "OK", "[1, 1, [], 0]")},
                         {"/bkt/p/snapshot.json", cut_short(empty_snapshot())}});
  engine.store = client_of(snapshot);
  db = open_remote_database(engine, 0, std::nullopt);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message.rfind("reading snapshot.json: ", 0), 0u) << db.error().message;
}

// A database published with topology files, served by the loopback
// server, answers as the database it was made from; once the store is
// gone, a payload read of a cold cache fails with the fetch error.
class TopologyPublication : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 30; ++i) {
      std::string slug = "docs/" + std::to_string(i);
      ASSERT_TRUE(local_.put(slug, R"({"_collection": "docs", "n": )" + std::to_string(i) +
                                       R"(, "title": "doc number )" + std::to_string(i) +
                                       R"(", "pad": ")" + std::string(10000, 'p') + "\"}")
                      .ok());
      if (i > 0) {
        ASSERT_TRUE(local_.link("docs/0", slug, "has").ok());
      }
    }
    ASSERT_TRUE(local_.link_meta("docs/1", "docs/2", "rated", R"({"stars": 4})").ok());
    Result<TopologyWriter> writer = topology_writer_of(local_);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    for (TopoFile f : kTopoFiles)
      objects_[std::string(topo_file_name(f))] = writer->image(f);
    const MemoryPayloads* memory = local_.view().payloads().memory();
    ASSERT_TRUE(memory && memory->read(0, memory->size(), objects_["payloads.bin"]));
    ASSERT_GT(objects_["payloads.bin"].size(), 4 * BlockCache::kBlockSize);
    objects_["snapshot.json"] = std::string("QDSNAP\0\0\3\0\0\0\0\0\0\0", 16) +
        R"({"version":3,"is_disk_backed":true,"topology_in_files":true,"nodes":[],"edges":[]})";
  }

  // The server of the objects, without `missing`, with payloads.bin
  // listed at `listed_size` bytes.
  std::unique_ptr<CannedServer> serve(std::optional<uint64_t> listed_size,
                                      std::initializer_list<std::string_view> missing = {}) {
    std::map<std::string, std::string> routes;
    for (const auto& [name, bytes] : objects_) {
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) continue;
      routes["/bkt/pub/" + name] = http(200, "OK", bytes);
    }
    std::string segments;
    if (listed_size)
      segments = R"({"name":"payloads.bin","size":)" + std::to_string(*listed_size) + R"(,"crc32":0})";
    routes["/bkt/pub/manifest.json"] =
        http(200, "OK", R"({"version":1,"generation":1,"created_unix":0,"segments":[)" + segments + "]}");
    return std::make_unique<CannedServer>(kNotFound, Reply::Send, std::move(routes));
  }

  Result<std::unique_ptr<Database>> open(const CannedServer& server, uint64_t budget = 1 << 20) {
    RemoteEngine engine{client_of(server), "bkt", "pub"};
    return open_remote_database(engine, budget, std::nullopt);
  }

  Database local_;
  std::map<std::string, std::string> objects_;
};

TEST_F(TopologyPublication, AnswersAsTheLocalDatabase) {
  auto server = serve(objects_["payloads.bin"].size());
  Result<std::unique_ptr<Database>> db = open(*server);
  ASSERT_TRUE(db.ok()) << db.error().message;
  Database& remote = **db;
  // The open reads no payload: the topology and spatial.bin say all it needs.
  for (const std::string& path : server->paths()) EXPECT_NE(path, "/bkt/pub/payloads.bin");
  EXPECT_EQ(session::node_count(remote), 30u);
  EXPECT_EQ(session::edge_count(remote), session::edge_count(local_));
  for (int i = 0; i < 30; ++i) {
    std::string slug = "docs/" + std::to_string(i);
    Result<std::optional<std::string>> got = session::get(remote, slug);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, *session::get(local_, slug)) << slug;
  }
  for (const char* sql : {"SELECT * FROM docs WHERE n >= 25", "SELECT * FROM docs WHERE title LIKE '%ber 1%'",
                          "SELECT * FROM docs ORDER BY n DESC LIMIT 3", "SELECT * FROM docs WHERE _key = '3'"}) {
    Result<session::Rows> a = session::query(remote, sql);
    Result<session::Rows> b = session::query(local_, sql);
    ASSERT_TRUE(a.ok() && b.ok()) << sql;
    std::vector<std::string> ka, kb;
    for (const auto& r : *a) ka.push_back(r.key);
    for (const auto& r : *b) kb.push_back(r.key);
    // Without ORDER BY, rows follow the collection's member order, which
    // the topology files keep in node id order.
    if (std::string_view(sql).find("ORDER BY") == std::string_view::npos) {
      std::sort(ka.begin(), ka.end());
      std::sort(kb.begin(), kb.end());
    }
    EXPECT_EQ(ka, kb) << sql;
  }
  EXPECT_EQ(remote.edge_attributes(remote.out_edges(seahash("docs/1"))->front()),
            local_.edge_attributes(local_.out_edges(seahash("docs/1"))->front()));
}

TEST_F(TopologyPublication, ColdCacheWithoutTheStoreFailsTheRead) {
  auto server = serve(objects_["payloads.bin"].size());
  // Memory keeps one block, and the open reads none.
  Result<std::unique_ptr<Database>> db = open(*server, 0);
  ASSERT_TRUE(db.ok()) << db.error().message;
  server.reset();
  Result<std::optional<std::string>> got = session::get(**db, "docs/3");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message.rfind("fetching payloads.bin: ", 0), 0u) << got.error().message;
  Result<session::Rows> rows = session::query(**db, "SELECT * FROM docs WHERE n >= 25");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message.rfind("fetching payloads.bin: ", 0), 0u);
}

TEST_F(TopologyPublication, RefusedPublications) {
  auto no_dict = serve(objects_["payloads.bin"].size(), {"dict.bin"});
  Result<std::unique_ptr<Database>> db = open(*no_dict);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message, "fetching dict.bin: HTTP 404 NoSuchKey");
  // Nodes whose payloads lie past payloads.bin as listed (not at all here).
  auto unlisted = serve(std::nullopt);
  db = open(*unlisted);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message, "manifest: payloads.bin is shorter than the stored payloads");
}

// payloads.bin gone while spatial.bin is missing too, so that loading the
// topology reads every node's payload: the open fails with the first
// failed fetch, after one request for payloads.bin, not one per node.
TEST_F(TopologyPublication, AFailedPayloadFetchEndsTheOpenAfterOneRequest) {
  auto server = serve(objects_["payloads.bin"].size(), {"payloads.bin", "spatial.bin"});
  Result<std::unique_ptr<Database>> db = open(*server);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message, "fetching payloads.bin: HTTP 404 NoSuchKey");
  const std::vector<std::string> paths = server->paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/bkt/pub/payloads.bin"), 1);
}

// The manifest vouches for each object: a listed object that differs from
// its entry fails the open with its name, and payloads.bin must have the
// listed length, which every range answer states.
TEST_F(TopologyPublication, ObjectsThatDifferFromTheirManifestEntryAreRefused) {
  const std::string idx = objects_["idx.bin"];
  std::map<std::string, std::string> routes;
  for (const auto& [name, bytes] : objects_) routes["/bkt/pub/" + name] = http(200, "OK", bytes);
  std::string served = idx;
  served[3] ^= 0x20;
  routes["/bkt/pub/idx.bin"] = http(200, "OK", served);
  routes["/bkt/pub/manifest.json"] = http(
      200, "OK", R"({"version":1,"generation":1,"created_unix":0,"segments":[{"name":"idx.bin","size":)" +
                     std::to_string(idx.size()) + R"(,"crc32":)" + std::to_string(crc32(idx)) + "}]}");
  CannedServer damaged(kNotFound, Reply::Send, std::move(routes));
  Result<std::unique_ptr<Database>> db = open(damaged);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message, "remote object idx.bin is damaged: crc32 " + std::to_string(crc32(served)) +
                                    " where manifest.json lists " + std::to_string(crc32(idx)));

  const uint64_t size = objects_["payloads.bin"].size();
  auto longer = serve(size + 1);
  db = open(*longer);
  // No payload is read by the open (spatial.bin is there); the first read
  // meets the difference.
  ASSERT_TRUE(db.ok()) << db.error().message;
  Result<std::optional<std::string>> got = session::get(**db, "docs/3");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "remote object payloads.bin is damaged: " + std::to_string(size) +
                                     " bytes where manifest.json lists " + std::to_string(size + 1));
}

}  // namespace
}  // namespace quendal::remote

// The remote open against an in-process object store: a loopback HTTP
// server on a thread of the fuzz process serves the publication of the
// seed checkpoint (every file of the directory plus manifest.json) with
// one object replaced by the input's bytes, and the open runs through the
// real client, then a few reads and queries (payload reads go through the
// block cache's range requests). Nothing leaves the machine. Each run
// ends the connections it opened and joins their serving threads before it
// returns, so that a leak report at exit is always the database's.
//
// An input is one selector byte (which object it replaces, modulo the
// number of objects in name order), one byte of spill-directory flags, and
// the object's bytes. With flag 1 the open gets a cache directory, which
// is first filled with spill files of odd names, kinds and sizes (flag 2
// writes the marker of this very publication so that canonical files are
// taken over, flags 4..64 choose the odd files). The manifest lists the
// replaced object as it is, so that its reader sees the bytes, unless flag
// 128 keeps the original entry, whose check then refuses the object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "engine/remote/block_cache.h"
#include "engine/remote/manifest.h"
#include "engine/remote/object_store.h"
#include "engine/remote/remote_engine.h"
#include "engine/remote/store_path.h"
#include "fuzz_target.h"
#include "lib/database.h"
#include "lib/session.h"
#include "persist/remote_open.h"

namespace quendal::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBucket = "bkt";
constexpr const char* kPrefix = "db/";

// The objects the store serves, by name under the prefix; replaced whole
// before each open (the server reads them under the lock).
class FakeStore {
 public:
  FakeStore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    std::thread([this] { accept_loop(); }).detach();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_objects(std::map<std::string, std::string> objects) {
    std::lock_guard lock(mutex_);
    objects_ = std::move(objects);
  }

  // Ends every connection accepted so far and joins its thread, so that no
  // serving thread (and no receive buffer of one) outlives the run that
  // opened it: the process may exit right after a run returns.
  void end_connections() {
    std::vector<Connection> ending;
    {
      std::lock_guard lock(connections_mutex_);
      ending.swap(connections_);
    }
    for (Connection& c : ending) {
      ::shutdown(c.fd, SHUT_RDWR);
      c.thread.join();
      ::close(c.fd);
    }
  }

 private:
  // One accepted connection and the thread serving it. The descriptor stays
  // open until the connection is ended, so that its number cannot be reused
  // while `end_connections` may still shut it down.
  struct Connection {
    int fd;
    std::thread thread;
  };

  void accept_loop() {
    for (;;) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        // Out of descriptors for a moment, or interrupted: try again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::lock_guard lock(connections_mutex_);
      connections_.push_back({client, std::thread([this, client] { serve(client); })});
    }
  }

  // Requests on one kept-alive connection, until the client closes it or
  // `end_connections` shuts it down.
  void serve(int client) {
    std::string pending;
    char buf[8192];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      std::string response = answer(head);
      ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    }
  }

  static std::string http(int status, const char* reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  std::string answer(const std::string& head) {
    size_t sp = head.find(' ');
    size_t sp2 = head.find(' ', sp + 1);
    std::string path = head.substr(sp + 1, sp2 - sp - 1);
    std::string prefix = std::string("/") + kBucket + "/" + kPrefix;
    std::lock_guard lock(mutex_);
    auto it = path.rfind(prefix, 0) == 0 ? objects_.find(path.substr(prefix.size())) : objects_.end();
    if (it == objects_.end()) return http(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>");
    const std::string& body = it->second;
    size_t range = head.find("Range: bytes=");
    if (range == std::string::npos) return http(200, "OK", body);
    uint64_t first = std::strtoull(head.c_str() + range + 13, nullptr, 10);
    uint64_t last = std::strtoull(head.c_str() + head.find('-', range + 13) + 1, nullptr, 10);
    if (first >= body.size() || last < first)
      return http(416, "Range Not Satisfiable", "<Error><Code>InvalidRange</Code></Error>");
    last = std::min<uint64_t>(last, body.size() - 1);
    return http(206, "Partial Content", std::string_view(body).substr(first, last - first + 1));
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::mutex connections_mutex_;
  std::vector<Connection> connections_;
};

FakeStore& fake_store() {
  // Listens until the process ends; each run ends its own connections.
  static FakeStore* store = new FakeStore();
  return *store;
}

// The manifest listing every object but itself with its size and crc32.
std::string manifest_of(const std::map<std::string, std::string>& objects) {
  std::string segments;
  for (const auto& [name, bytes] : objects) {
    if (name == remote::kManifestName) continue;
    segments += std::string(segments.empty() ? "" : ",") + "{\"name\":\"" + name + "\",\"size\":" +
                std::to_string(bytes.size()) + ",\"crc32\":" + std::to_string(crc32(bytes)) + "}";
  }
  return "{\"version\":1,\"generation\":1,\"created_unix\":0,\"segments\":[" + segments + "]}";
}

// The publication of the checkpoint: every file, then manifest.json.
const std::map<std::string, std::string>& publication() {
  static const std::map<std::string, std::string> objects = [] {
    std::map<std::string, std::string> out;
    for (const auto& f : fs::directory_iterator(checkpoint_dir())) {
      std::string name = f.path().filename().string();
      if (!f.is_regular_file() || name == "db.lock") continue;
      out[name] = read_whole(f.path().string());
    }
    out[remote::kManifestName] = manifest_of(out);
    return out;
  }();
  return objects;
}

std::vector<std::string> object_names() {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : publication()) names.push_back(name);
  return names;
}

// Fills the spill directory with odd files as the flags say.
void prepare_spill(const std::string& dir, uint8_t flags, std::string_view object) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir + "/payloads", ec);
  std::string at = dir + "/payloads/";
  const std::string& payloads = publication().at("payloads.bin");
  if (flags & 2) {
    write_file(at + remote::BlockCache::kMarkerName,
               remote::spill_marker(kBucket, remote::object_path(kPrefix, ""), 1, payloads.size(), crc32(payloads)));
  } else {
    write_file(at + remote::BlockCache::kMarkerName, object.substr(0, 64));
  }
  std::string block0 = payloads.substr(0, std::min<size_t>(payloads.size(), remote::BlockCache::kBlockSize));
  if (flags & 4) write_file(at + "0.blk", std::string(block0.size(), 'x'));
  if (flags & 8) write_file(at + "0.blk", object.substr(0, 4096));
  if (flags & 16) {
    write_file(at + "00.blk", block0);
    write_file(at + "-1.blk", block0);
    write_file(at + "18446744073709551616.blk", "");
    write_file(at + "1.blk.tmp", block0);
  }
  if (flags & 32) {
    fs::create_directories(at + "1.blk", ec);
    fs::create_directories(at + "0.blk.d", ec);
  }
  if (flags & 64) {
    write_file(dir + "/elsewhere", block0);
    fs::create_symlink(dir + "/elsewhere", at + "0.blk", ec);
    fs::create_symlink(dir + "/nowhere", at + "2.blk", ec);
  }
}

void remote_seeds(std::vector<std::string>& out) {
  std::vector<std::string> names = object_names();
  for (size_t i = 0; i < names.size(); ++i) {
    for (uint8_t flags : {0, 1 | 2 | 4}) {
      std::string input{static_cast<char>(i), static_cast<char>(flags)};
      out.push_back(input + publication().at(names[i]));
    }
  }
  out.push_back(std::string{0, static_cast<char>(1 | 16 | 32 | 64)} + publication().at(names[0]));
}

// Opens the publication with the input's object in place and reads a little
// of it; true when the open succeeded.
bool open_and_read(std::string_view input) {
  std::vector<std::string> names = object_names();
  const std::string& name = names[static_cast<uint8_t>(input[0]) % names.size()];
  const uint8_t flags = static_cast<uint8_t>(input[1]);
  std::string_view object = input.substr(2);
  std::map<std::string, std::string> objects = publication();
  objects[name] = std::string(object);
  // The manifest vouches for the replaced object unless flag 128 is set,
  // so that the readers behind the manifest's check see its bytes.
  if (name != remote::kManifestName && (flags & 128) == 0) objects[remote::kManifestName] = manifest_of(objects);
  fake_store().set_objects(std::move(objects));

  auto store = remote::ObjectStore::connect(
      remote::StoreConfig{kBucket, "fuzz-key", "fuzz-secret", "us-east-1", fake_store().endpoint(), true});
  if (!store.ok()) fuzz_fail("remote_open: the client does not start: " + store.error().message);
  remote::RemoteEngine engine{*store, kBucket, kPrefix};
  std::optional<std::string> cache_dir;
  if (flags & 1) {
    cache_dir = scratch_dir() + "/remote-cache";
    prepare_spill(*cache_dir, flags, object);
  }
  auto db = open_remote_database(engine, 1 << 20, cache_dir);
  const bool unchanged = object == publication().at(name) && (flags & ~(1 | 2 | 4)) == 0;
  if (!db.ok()) {
    if (unchanged) fuzz_fail("remote_open: the publication of a fresh checkpoint does not open: " + db.error().message);
    return false;
  }
  const Database& d = **db;
  size_t read = 0;
  for (std::string_view slug : session::all_slugs(d)) {
    (void)session::get(d, slug);
    if (++read == 64) break;
  }
  (void)session::query(d, "SELECT name FROM people WHERE age > 30 ORDER BY name LIMIT 5");
  (void)session::query(d, "SELECT a.name FROM MATCH (a)-[:lives]->(b)");
  (void)session::query(d, "SELECT name FROM people WHERE bio LIKE '%fox 1%'");
  (void)session::query(d, "SELECT name FROM people WHERE SEARCH('red fox')");
  return true;
}

bool remote_run(std::string_view input) {
  if (input.size() < 2) return false;
  // The database, engine and client are gone when open_and_read returns;
  // whatever connection they left open is ended here.
  bool accepted = open_and_read(input);
  fake_store().end_connections();
  return accepted;
}

const std::vector<std::string> kRemoteWords = {
    "{\"version\":1,", "\"segments\":[", "{\"name\":\"payloads.bin\",\"size\":", "\"crc32\":",
    std::string("QDNODE\0\0", 8), std::string("QDGIN001"), std::string("QDSRCH02"), "QDSNAP", "\"version\":4",
    std::string(8, '\0'), std::string(8, '\xff'), "18446744073709551615"};

}  // namespace

void add_remote_targets(std::vector<Target>& out) {
  out.push_back({"remote_open", remote_seeds, remote_run, kRemoteWords});
}

}  // namespace quendal::fuzz

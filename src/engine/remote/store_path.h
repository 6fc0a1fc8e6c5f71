// The store path of a database file under a key prefix. The prefix is kept
// as the address gave it; the path is the prefix and the name cut at every
// "/", empty pieces dropped, joined by "/" again, so "a/b", "a/b/" and
// "a//b" address the same objects and an empty prefix addresses the bucket
// root. The path is what requests carry, each segment percent-encoded by
// the signing rule (unreserved A-Z a-z 0-9 - . _ ~ kept as they are), since
// the request is signed over the path exactly as sent.
#pragma once

#include <string>
#include <string_view>

namespace quendal::remote {

// The segments of prefix + "/" + name, empty ones dropped, joined by "/".
std::string object_path(std::string_view prefix, std::string_view name);

// Each "/"-separated segment of a store path percent-encoded, the "/"
// between them kept.
std::string encode_store_path(std::string_view path);

}  // namespace quendal::remote

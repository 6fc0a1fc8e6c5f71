// Opening, read-only, a database published under a prefix of an
// S3-compatible bucket: every file of a database directory as one object,
// plus manifest.json. The objects the open needs whole (the snapshot, the
// topology and text-index files) are fetched at the open; payloads.bin is
// never fetched whole, but read in 64 KiB blocks on demand through the
// block cache, so the first answer comes long before a full download would.
//
// The open, in order, stopping at the first failure:
//   1. manifest.json, read by its own request: "no manifest found on
//      remote" when the store says it does not exist, "checking manifest:
//      ..." for any other failure of the request, "reading manifest: ..."
//      when the body of the answer breaks off or stalls, "parsing
//      manifest: ..." when it does not read;
//   2. the size of payloads.bin from the manifest (0 when not listed);
//   2b. checkpoint.sums, when published, checked as the directory opens
//      check it (persist/checkpoint_check.h), with the same texts: every
//      file it records that some open reads is fetched whole (and kept for
//      the steps below), checked against its manifest entry, then against
//      the record ("checkpoint file {name} is damaged", "... is missing";
//      a field-table copy that fails is passed over, a failing gin.bin or
//      search.bin is rebuilt, each with a notice); payloads.bin by the
//      length the manifest lists; payloads.sums by the prefix recorded,
//      which becomes the block check of the cache. Without checkpoint.sums
//      the publication opens unchecked, unless payloads.sums is published,
//      which shows that the record was lost: "checkpoint file
//      checkpoint.sums is missing";
//   3-5. snapshot.json fetched and read (header rule, newer formats
//      refused, also by the document's own version);
//   6. the block cache, with its spill directory <cache_dir>/payloads when
//      a cache directory is given;
//   7. a fresh Database whose payload store is the remote store;
//   8. the field table of binary payload records: the first of
//      field_table.bin, .1 and .2 that reads (a newer version, or a
//      failed request when no later copy reads, fails the open);
//   9. nodes and edges, from the snapshot's records or the topology files,
//      and the rest of the snapshot (schemas, vectors, HNSW graphs, field
//      indexes) through the restore of the directory open; inline payloads
//      are refused (restoring them would write), and a node whose payload
//      ends past payloads.bin fails the open;
//   10-11. gin.bin and search.bin, when the manifest lists them with a
//      body, loaded from the fetched bytes (never through a file);
//   12. BM25 rebuilt, GIN and search rebuilt unless loaded, the spatial
//      grid rebuilt.
// Every object fetched whole that the manifest lists is checked against
// its entry's size and crc32 first: "remote object <name> is damaged: ..."
// fails the open (gin.bin and search.bin are rebuilt instead, a damaged
// field-table copy passes to the next one); a listed optional topology
// object that cannot be fetched fails it too. Every answer of a payload
// range states the object's length, which must be the listed size, and
// every block the checkpoint recorded is checked against payloads.sums as
// it enters the cache: "payloads.bin is damaged at offset {n}" fails the
// read. A payload fetch that fails during the open fails it at once: the
// first failure stands, and the reads after it ask the store no more.
//
// The credentials go to the client only; no error text carries them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "lib/s3_open_args.h"

namespace quendal {

class Database;

namespace remote {
struct RemoteEngine;
}


// Checks the address ("expected s3:// URL, got: <url>"), builds the client
// ("S3 init: <reason>", "curl init: <reason>"), then runs the open.
Result<std::unique_ptr<Database>> open_s3_database(const S3OpenArgs& args);

// The open sequence over a client and prefix (callable with any store the
// engine's handle reaches).
Result<std::unique_ptr<Database>> open_remote_database(const remote::RemoteEngine& engine,
                                                       uint64_t cache_budget_bytes,
                                                       const std::optional<std::string>& cache_dir);

}  // namespace quendal

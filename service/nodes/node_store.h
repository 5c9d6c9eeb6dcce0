#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/base/log_sink.h"
#include "service/base/md5.h"
#include "service/nodes/node_failure.h"
#include "service/nodes/node_files.h"
#include "service/nodes/node_records.h"

namespace wendrake::service {

// One entry of a completion: which part goes next into the object, and the etag the client
// was given for it.
struct PartRef {
    unsigned number = 0;
    std::string etag;
};

struct StoreLimits {
    std::uint64_t max_part_bytes = 64u << 20;
    // An open upload that has taken no part for this long is dropped with its parts; a finished
    // one is remembered this long, so that a completion sent again gets the same answer.
    std::int64_t upload_expiry_seconds = std::int64_t{24} * 3600;
    unsigned max_open_uploads = 100;  // per account and node
    // The bytes an account may hold on the node, objects and parts of open uploads together.
    std::uint64_t quota_bytes = std::uint64_t{64} << 30;
};

// The objects and the unfinished multipart uploads of one storage node, kept in its folder
// (NodeFiles writes the files, NodeRecords holds the rows; this class orders the two):
//   store.db           SQLite: objects (account, key, file, size), open uploads, their parts
//                      (file, size, etag) and recently completed uploads
//   objects/<hex>      object contents, under random names
//   parts/<hex>        contents of the parts of open uploads, under random names
// Every key and upload belongs to the account that made it; other accounts cannot see it.
//
// A file is written and synced, and so is its folder, before the row that names it commits, and
// a request is answered only after its commit: what was acknowledged survives a crash or a power
// cut. A file is removed only after the commit that stops naming it. At opening, files no row
// names are removed, and rows whose file is missing or of the wrong size are reported and dropped.
//
// With `discard_bodies` part contents are hashed and dropped, the records live in memory only
// and a completion stores nothing.
//
// Refusals of a request are thrown as NodeFailure (no_room when the disk is full or the account's
// quota on the node is used up); other failures of the file system or the database as
// std::runtime_error.
class NodeStore {
  public:
    static constexpr unsigned max_part_number = 10000;

    NodeStore(std::filesystem::path dir, bool discard_bodies, StoreLimits limits, LogSink log);

    // Hands `take` `account`'s keys numbered after `after`, in the order they were first stored,
    // until it answers false; returns the number of the last key handed over (`after` when
    // none was). The records are locked for one call only, so a listing read in many calls
    // never holds up the node's other requests for long.
    std::int64_t keys_after(const std::string &account, std::int64_t after,
                            const std::function<bool(const std::string &key)> &take);

    // The file that holds `account`'s object `key`, for inspecting what was stored.
    std::optional<std::filesystem::path> object_file(const std::string &account,
                                                     const std::string &key);

    // Opens an upload of `account` for `key` and returns its id. Refused (too_many_uploads)
    // when the account has as many open uploads as allowed.
    std::string create_upload(const std::string &account, const std::string &key);

    // Receives the bytes of one part as they arrive, hashing them and, unless bodies are
    // discarded, writing them to a file that only commit_part makes the part.
    class PartWriter {
      public:
        ~PartWriter();
        PartWriter(const PartWriter &) = delete;
        PartWriter &operator=(const PartWriter &) = delete;

        // Takes the next bytes. Past the size limit, or after a write error, bytes are only
        // counted, so the request body can still be read to its end.
        void write(const char *data, std::size_t size);

      private:
        friend class NodeStore;
        PartWriter(std::string account, std::string key, std::string upload_id, unsigned number,
                   std::uint64_t limit, std::string file, std::filesystem::path path, int fd);

        std::string account_;
        std::string key_;
        std::string upload_id_;
        unsigned number_;
        std::uint64_t limit_;
        std::uint64_t size_ = 0;
        std::string file_;            // name in parts/; empty when bodies are discarded
        std::filesystem::path path_;  // removed with the writer unless committed
        int fd_;
        int write_error_ = 0;
        Md5 md5_;
    };

    // Starts part `number` of upload `upload_id`, which must be `account`'s and open for `key`.
    std::unique_ptr<PartWriter> begin_part(const std::string &account, const std::string &key,
                                           const std::string &upload_id, unsigned number);

    // Makes the written bytes the part, replacing an earlier part with the same number, and
    // returns its etag (the MD5 of its bytes as hex). With `expected_md5` (hex, as the client
    // computed it), bytes of another MD5 are refused (bad input) and nothing is kept. Refused
    // with no room when the account would hold more than its quota.
    std::string commit_part(PartWriter &writer,
                            const std::optional<std::string> &expected_md5 = std::nullopt);

    // Joins the listed parts, in the listed order, into `account`'s object `key` and closes the
    // upload. The parts must be listed in strictly ascending order, at most max_part_number of
    // them, each sent with the listed etag; otherwise the completion is refused (bad_input) and the
    // upload stays open. Sent again after it succeeded, the same completion succeeds again.
    void complete(const std::string &account, const std::string &key, const std::string &upload_id,
                  const std::vector<PartRef> &parts);

    // Completions still joining parts stop soon, failing, and store nothing: for a service that
    // is stopping and will not wait for them.
    void abandon_completions() { abandoning_ = true; }

    // Drops the uploads that have taken no part for the expiry time, with their part files; the
    // files are removed after the records are unlocked.
    void remove_expired();

    // The bytes `account` holds on this node, as its quota counts them.
    std::uint64_t stored_bytes(const std::string &account);

  private:
    void check_records();
    // Refuses with 507 when `account` holding `more` bytes beyond what it has would pass its
    // quota. Called with mutex_ held.
    void check_quota(const std::string &account, std::int64_t more);
    // Refuses unless `upload_id` is an open upload of `account` for `key` that is not being
    // completed. Called with mutex_ held.
    void check_open(const std::string &account, const std::string &key,
                    const std::string &upload_id);

    const NodeFiles files_;
    const bool discard_bodies_;
    const StoreLimits limits_;
    const LogSink log_;

    bool database_set_aside_ = false;
    std::mutex mutex_;  // guards records_ and completing_
    NodeRecords records_;
    std::set<std::string> completing_;  // ids of uploads whose parts are being joined
    std::atomic<bool> abandoning_{false};
};

}  // namespace wendrake::service

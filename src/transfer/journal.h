#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor.h"
#include "net/json.h"

// The journal of one multipart upload: what it is (the file as it was, where it goes, the upload
// id) and one record per part the node acknowledged. A record is written before the part counts
// as sent, so after any interruption the journal names only parts the node holds; it reaches the
// disk within a second (see JournalSyncs), since a part whose record a crash takes is only sent
// again on resume, to the same number. One JSON object a line; a last line without its newline
// was cut off and does not count.
namespace transfer {

struct JournalHeader {
    std::string account;  // the account service and the mail address
    std::string node;
    std::string port;
    std::string key;
    std::string path;  // absolute
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t part_size = 0;
    std::string upload_id;

    // Whether both describe the same upload of the same file as it then was.
    bool same_target(const JournalHeader &other) const;
};

// The check follows nlohmann's invariant assertions into the implicit members; none can throw.
struct JournalPart {  // NOLINT(bugprone-exception-escape)
    long long number = 0;
    Json etag;
    std::string md5;     // of the part's bytes, hex
    std::string sha256;  // instead of `md5` in the records of older journals
};

struct JournalContent {
    JournalHeader header;
    std::map<long long, JournalPart> parts;  // a part sent again replaces its record
    std::size_t whole_bytes = 0;             // the length up to the end of the last whole line
};

std::string header_line(const JournalHeader &header);
std::string part_line(const JournalPart &part);

// Nothing when the header is missing or damaged. Records stop at the first line that is cut
// off or damaged, and at a part number outside the file's parts.
std::optional<JournalContent> parse_journal(std::string_view text);

// Where the journal of `header`'s upload lives in `dir`: one name for one account, node, key and
// file, so that a second run finds the first one's journal. Beside it, with other endings: the
// journal of the last upload the node completed (`completed_path`), journals set aside because
// the node no longer knew their upload, and the lock of the file's upload.
std::string journal_path(const std::string &dir, const JournalHeader &header);
std::string completed_path(const std::string &journal);

// Keeps the journal of an upload the node has completed as completed_path(journal), so that a
// later --resume of the same command knows the file is there.
bool mark_completed(const std::string &journal, std::string &error);

// Moves the journal out of the way under a name of its own, which it gives.
std::optional<std::string> set_aside(const std::string &journal, std::string &error);

// An exclusive hold on the upload of one file, kept as long as the object lives: a second run
// on the same file finds it taken. The lock file goes when the hold ends.
class UploadLock {
  public:
    // The hold, or nothing: `busy` when another run has it, `error` otherwise.
    static std::optional<UploadLock> take(const std::string &journal, bool &busy,
                                          std::string &error);
    ~UploadLock();
    UploadLock(UploadLock &&other) noexcept;
    UploadLock &operator=(UploadLock &&other) noexcept;
    UploadLock(const UploadLock &) = delete;
    UploadLock &operator=(const UploadLock &) = delete;

  private:
    UploadLock(std::string path, Descriptor file)
        : path_(std::move(path)), file_(std::move(file)) {}
    void release();
    std::string path_;
    Descriptor file_;
};

// Removes from `dir` the journals, completed and set-aside journals, left-over locks and
// half-written files last changed more than `age` ago, except those of an upload that is
// running; the number removed.
int prune_journals(const std::string &dir, std::chrono::hours age);

// When the records written since the last sync go to the disk: once `gap` has passed since then.
class JournalSyncs {
  public:
    using Clock = std::chrono::steady_clock;
    explicit JournalSyncs(Clock::duration gap, Clock::time_point synced)
        : gap_(gap), synced_(synced) {}
    // Whether a record written at `now` is synced at once; if so, counts the sync as made.
    bool due(Clock::time_point now);

  private:
    Clock::duration gap_;
    Clock::time_point synced_;
};

// The journal as a file open for adding records.
class Journal {
  public:
    // A new journal with `header` alone, replacing any older one at `path`.
    static std::optional<Journal> create(const std::string &path, const JournalHeader &header,
                                         std::string &error);
    // The journal at `path` again, cut back to `whole_bytes` so that new records follow the last
    // whole one.
    static std::optional<Journal> reopen(const std::string &path, std::size_t whole_bytes,
                                         std::string &error);

    // Adds a record; syncs the journal when a sync is due.
    bool append(const JournalPart &part, std::string &error);
    // Syncs the records not yet synced.
    bool sync(std::string &error);

    const std::string &path() const { return path_; }

  private:
    Journal(std::string path, Descriptor file)
        : path_(std::move(path)),
          file_(std::move(file)),
          syncs_(std::chrono::seconds(1), JournalSyncs::Clock::now()) {}
    std::string path_;
    Descriptor file_;
    JournalSyncs syncs_;
    bool unsynced_ = false;
};

// The whole text of the journal at `path`; nothing when there is none (`error` then empty).
std::optional<std::string> read_journal(const std::string &path, std::string &error);

// SHA-256 of `bytes`, in lower-case hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace transfer

/*
 * Keeps accounts' objects as files with random names, and an SQLite database that says which file
 * holds which key. An upload opened by create_upload() gathers part files through begin_part() and
 * commit_part(), until complete() joins the listed ones into a new object file and points the key
 * at it. `mutex_` guards the database and `completing_`, but is released while bodies arrive and
 * parts are joined. A file is synced before a row names it and removed after its row is gone, so a
 * crash leaves spare files, which check_records() sorts out at the next start.
 */
#include "service/node_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "service/private_files.h"
#include "service/request_error.h"
#include "service/secure_random.h"
#include "service/text.h"

namespace wendrake::service {
namespace {

constexpr std::size_t id_bytes = 16;
// 1 << 20 is 1,048,576 bytes. Each running assemble() allocates its own buffer of this size, so
// completions that run side by side each add that much memory.
constexpr std::size_t copy_buffer_bytes = 1 << 20;

// The schema, one step per version (see Database::migrate). Version 1: folders of earlier
// releases hold these tables at version 0, hence IF NOT EXISTS.
constexpr char schema_1[] = R"(
CREATE TABLE IF NOT EXISTS objects(
    id INTEGER PRIMARY KEY,
    account TEXT NOT NULL,
    key TEXT NOT NULL,
    file TEXT NOT NULL,
    size INTEGER NOT NULL,
    UNIQUE(account, key));
CREATE TABLE IF NOT EXISTS uploads(
    id TEXT PRIMARY KEY,
    account TEXT NOT NULL,
    key TEXT NOT NULL,
    touched INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS uploads_by_account ON uploads(account);
CREATE INDEX IF NOT EXISTS uploads_by_age ON uploads(touched);
CREATE TABLE IF NOT EXISTS parts(
    upload TEXT NOT NULL REFERENCES uploads(id) ON DELETE CASCADE,
    number INTEGER NOT NULL,
    file TEXT NOT NULL,
    size INTEGER NOT NULL,
    etag TEXT NOT NULL,
    PRIMARY KEY(upload, number));
CREATE TABLE IF NOT EXISTS completed(
    id TEXT PRIMARY KEY,
    account TEXT NOT NULL,
    key TEXT NOT NULL,
    parts TEXT NOT NULL,
    finished INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS completed_by_age ON completed(finished);
)";
// Version 2: a listing reads an account's keys in pieces; the records whose file could not be
// checked at start-up are kept aside.
constexpr char schema_2[] = R"(
CREATE INDEX objects_by_account ON objects(account, id);
CREATE TABLE set_aside(
    file TEXT PRIMARY KEY,
    folder TEXT NOT NULL,
    record TEXT NOT NULL,
    reason TEXT NOT NULL,
    since INTEGER NOT NULL);
)";

// Upload ids and file names: id_bytes random bytes as lower-case hex.
bool is_id(const std::string &name) {
    // With 16 random bytes a name has exactly 32 characters. check_records() also runs names read
    // from the database through this before joining them to a folder, so one like "../store.db" is
    // refused for its length and its characters.
    return name.size() == 2 * id_bytes &&
           name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Wall-clock time rather than a steady clock, because the values are stored in the database and
// compared again after a restart. A clock set forward therefore ages uploads and completions by
// the same amount.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A used-up quota (EDQUOT) counts like a full disk (ENOSPC): in both cases the node cannot take
// more bytes, and the client gets a 507 instead of a general failure.
bool is_disk_full(int error) {
    return error == ENOSPC || error == EDQUOT;
}

RequestError disk_full() {
    return RequestError(507, "the node has no room left");
}

// A failed file operation: 507 when the disk is full, a plain failure otherwise.
[[noreturn]] void throw_io(int error, const std::string &what, const std::filesystem::path &path) {
    if (is_disk_full(error)) {
        throw disk_full();
    }
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Runs `work`, answering a database that ran out of room as a full disk.
template <typename Work>
auto full_database_as_507(Work work) {
    // Callers take the lock and open the transaction inside `work`, so both are already unwound
    // when the handler here runs. Only a DatabaseError is looked at; a RequestError thrown by
    // `work` passes through with its own status.
    try {
        return work();
    } catch (const DatabaseError &failure) {
        if (failure.full()) {
            throw disk_full();
        }
        throw;
    }
}

// What a record's file is found to be at start-up. A file that cannot be looked at (EACCES,
// EIO) is not known to be lost, so its record must not be dropped as if it were.
enum class FileCheck { fits, lost, unknown };

// `error` is set only when stat() fails, and matters to the caller only for `unknown`. A file that
// exists with another size counts as lost: a record of 10 bytes whose file holds 7 was cut short
// and cannot be served.
FileCheck check_file(const std::filesystem::path &path, std::int64_t size, int &error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = errno;
        return error == ENOENT || error == ENOTDIR ? FileCheck::lost : FileCheck::unknown;
    }
    return S_ISREG(info.st_mode) && info.st_size == size ? FileCheck::fits : FileCheck::lost;
}

// A record as text for the operator, from columns that may hold anything.
std::string record_text(const nlohmann::json &record) {
    // The `replace` handler puts a substitute character where a string is not valid UTF-8. The
    // default handler would throw, and one damaged record would then keep the store from opening.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Failure is ignored because callers use this when the outcome is already decided. A file that
// stays behind without a row is found again by check_records() at the next start.
void remove_quietly(const std::filesystem::path &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The list of a completion in the form remembered for answering it again.
std::string parts_text(const std::vector<PartRef> &parts) {
    // Gives one array per part, such as [[1,"ab"],[2,"cd"]]. complete() compares this text as a
    // whole with the stored one, so changing the format would make a repeated completion recorded
    // earlier look like a different list.
    nlohmann::json list = nlohmann::json::array();
    for (const auto &part : parts) {
        list.push_back({part.number, part.etag});
    }
    return list.dump();
}

// Strict order also rules out duplicates, while gaps are fine: 1, 3, 7 passes, but 1, 3, 3 is
// refused at i = 2. complete() joins the parts in the order listed, so this order is also the
// order of the bytes in the object.
void check_order(const std::vector<PartRef> &parts) {
    if (parts.size() > NodeStore::max_part_number) {
        throw RequestError(400, "a completion lists at most " +
                                    std::to_string(NodeStore::max_part_number) + " parts");
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].number <= parts[i - 1].number) {
            throw RequestError(400, "part numbers must be listed in strictly ascending order");
        }
    }
}

// The records of an older version (index.json and the folders beside it) are not read; they are
// moved aside, untouched, so that opening the store does not take their files for orphans.
void set_old_layout_aside(const std::filesystem::path &dir, const LogSink &log) {
    // A folder named "objects" alone proves nothing, since the present layout has one too; only
    // index.json or "uploads" marks the older version. Once those are moved, the next start
    // returns here.
    if (!std::filesystem::exists(dir / "index.json") && !std::filesystem::exists(dir / "uploads")) {
        return;
    }
    const auto aside = dir / ("old-format-" + std::to_string(now_ms() / 1000));
    ensure_private_dir(aside);
    for (const char *name : {"index.json", "objects", "uploads"}) {
        if (std::filesystem::exists(dir / name)) {
            std::filesystem::rename(dir / name, aside / name);
        }
    }
    log("warning: " + dir.string() + " held records of an older version; they are not served " +
        "and were moved to " + aside.string());
}

Database open_store(const std::filesystem::path &dir, bool in_memory, const LogSink &log,
                    bool &set_aside) {
    // The in-memory store creates no folders and leaves `set_aside` as the caller had it. Its
    // records last only as long as the open database.
    if (in_memory) {
        return Database::open(":memory:", log);
    }
    ensure_private_dir(dir);
    // Must come before the folders are created: the old layout also used "objects", and its files
    // have to be out of the way before check_records() sweeps that folder for files without a row.
    set_old_layout_aside(dir, log);
    ensure_private_dir(dir / "objects");
    ensure_private_dir(dir / "parts");
    // The folders a first upload writes into must themselves survive a power cut.
    if (!sync_dir(dir) || !sync_dir(dir.parent_path())) {
        throw std::system_error(errno, std::generic_category(), "cannot sync " + dir.string());
    }
    // Database::open() reports through `set_aside` whether it put a damaged database aside. The
    // constructor passes `database_set_aside_` here, and check_records() later uses it to choose
    // between moving unnamed files and deleting them.
    return Database::open(dir / "store.db", log, &set_aside);
}

}  // namespace

// The writer owns `fd` and the file at `path` from here on. When bodies are discarded, `fd` is -1
// and both `file` and `path` are empty.
NodeStore::PartWriter::PartWriter(std::string account, std::string key, std::string upload_id,
                                  unsigned number, std::uint64_t limit, std::string file,
                                  std::filesystem::path path, int fd)
    : account_(std::move(account)),
      key_(std::move(key)),
      upload_id_(std::move(upload_id)),
      number_(number),
      limit_(limit),
      file_(std::move(file)),
      path_(std::move(path)),
      fd_(fd) {}

// Cleans up after a part that was abandoned or refused. commit_part() sets `fd_` to -1 once it has
// closed the file and clears `path_` once the row is committed, so a committed file survives this.
NodeStore::PartWriter::~PartWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

void NodeStore::PartWriter::write(const char *data, std::size_t size) {
    // Nothing is thrown here; commit_part() reports the trouble once the body has ended. The count
    // goes on past the limit so that it can tell: with a limit of 10, pieces of 6 and 6 bytes
    // store the first, skip the second and leave size_ at 12, which is refused with 413.
    size_ += size;
    if (size_ > limit_ || write_error_ != 0) {
        return;
    }
    md5_.update(data, size);
    // Without a descriptor the bytes are only counted and hashed, so a discarded part still gets
    // its size and etag. The first write error is kept, and later pieces are skipped at the check
    // above.
    if (fd_ >= 0 && !write_all(fd_, data, size)) {
        write_error_ = errno;
    }
}

// Members are initialised in the order of their declaration, not of this list. `db_` is built from
// `dir_`, `discard_bodies_` and `log_`, so those must be declared before it.
NodeStore::NodeStore(std::filesystem::path dir, bool discard_bodies, StoreLimits limits,
                     LogSink log)
    : dir_(std::move(dir)),
      objects_dir_(dir_ / "objects"),
      parts_dir_(dir_ / "parts"),
      discard_bodies_(discard_bodies),
      limits_(limits),
      log_(std::move(log)),
      db_(open_store(dir_, discard_bodies_, log_, database_set_aside_)) {
    // The tables must be up to date first, because check_records() writes to `set_aside`, which
    // only version 2 creates.
    db_.migrate({schema_1, schema_2});
    if (!discard_bodies_) {
        check_records();
    }
    // remove_expired() expects its caller to hold the lock. check_records() above runs without it,
    // as no other thread can reach the store during construction.
    std::lock_guard<std::mutex> lock(mutex_);
    remove_expired();
}

std::int64_t NodeStore::keys_after(const std::string &account, std::int64_t after,
                                   const std::function<bool(const std::string &key)> &take) {
    // The lock is held while `take` runs, so `take` must not call back into a method of this store
    // that locks, or it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select =
        db_.prepare("SELECT id, key FROM objects WHERE account = ? AND id > ? ORDER BY id");
    select.bind(1, account).bind(2, after);
    while (select.step()) {
        // Moves on before `take` is asked, so the key at which it stops counts as handed over.
        // With ids 3, 5 and 9 and `after` = 3, a `take` that returns false on the first key gives
        // back 5, and the next call starts at 9. When nothing is left, `after` comes back
        // unchanged.
        after = select.number(0);
        if (!take(select.text(1))) {
            break;
        }
    }
    return after;
}

std::optional<std::filesystem::path> NodeStore::object_file(const std::string &account,
                                                            const std::string &key) {
    // The lock covers only the lookup. A later complete() for the same key records a new file and
    // then removes this one.
    std::lock_guard<std::mutex> lock(mutex_);
    Statement select = db_.prepare("SELECT file FROM objects WHERE account = ? AND key = ?");
    select.bind(1, account).bind(2, key);
    if (!select.step()) {
        return std::nullopt;
    }
    return object_path(select.text(0));
}

std::string NodeStore::create_upload(const std::string &account, const std::string &key) {
    return full_database_as_507([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Expired uploads go first, so that they do not count against the account's limit. The
        // count and the insert share one lock, so two requests cannot both take the last place.
        remove_expired();
        Statement count = db_.prepare("SELECT COUNT(*) FROM uploads WHERE account = ?");
        count.bind(1, account).step();
        // With a limit of 3, the third upload is opened while the count is 2, and a fourth is
        // refused while it is 3.
        if (count.number(0) >= limits_.max_open_uploads) {
            throw RequestError(429, "too many open uploads: complete some or let them expire");
        }
        const std::string id = random_hex(id_bytes);
        db_.prepare("INSERT INTO uploads(id, account, key, touched) VALUES(?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, account)
            .bind(3, key)
            .bind(4, now_ms())
            .run();
        return id;
    });
}

void NodeStore::check_open(const std::string &account, const std::string &key,
                           const std::string &upload_id) {
    // The caller must hold `mutex_`, since `completing_` is read as well. Age is tested here too,
    // so an upload past its expiry is unknown even while its row still waits for remove_expired().
    // With an expiry of 60 seconds, `touched` must be no older than now minus 60,000 ms.
    Statement select =
        db_.prepare("SELECT key FROM uploads WHERE id = ? AND account = ? AND touched >= ?");
    select.bind(1, upload_id)
        .bind(2, account)
        .bind(3, now_ms() - limits_.upload_expiry_seconds * 1000);
    // Another account's upload is answered as one that does not exist.
    if (!select.step()) {
        throw RequestError(404, "unknown upload id");
    }
    if (select.text(0) != key) {
        throw RequestError(400, "the upload id belongs to another object name");
    }
    // While complete() joins the files outside the lock, this refuses new parts, which could
    // replace and remove a file being read, and a second completion of the same upload.
    if (completing_.count(upload_id) != 0) {
        throw RequestError(409, "the upload is being completed");
    }
}

std::unique_ptr<NodeStore::PartWriter> NodeStore::begin_part(const std::string &account,
                                                             const std::string &key,
                                                             const std::string &upload_id,
                                                             unsigned number) {
    {
        // Held only for the check, so that a slow body does not block other requests. The upload
        // can expire or be completed in the meantime, which is why commit_part() checks it again.
        std::lock_guard<std::mutex> lock(mutex_);
        check_open(account, key, upload_id);
    }
    std::string file;
    std::filesystem::path path;
    int fd = -1;
    if (!discard_bodies_) {
        // The file gets its row only once it is complete; until then opening the store would
        // remove it as an orphan.
        file = random_hex(id_bytes);
        path = part_path(file);
        // O_EXCL makes the call fail if the name already exists, so a part never writes into
        // another's file. O_CLOEXEC keeps the descriptor out of programs the process might start.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw_io(errno, "cannot create", path);
        }
    }
    return std::unique_ptr<PartWriter>(new PartWriter(account, key, upload_id, number,
                                                      limits_.max_part_bytes, std::move(file),
                                                      std::move(path), fd));
}

std::string NodeStore::commit_part(PartWriter &writer) {
    // Tested before any write error, so an oversized part is answered with 413 in either case. A
    // part of exactly the limit is accepted.
    if (writer.size_ > limits_.max_part_bytes) {
        throw RequestError(
            413, "a part holds at most " + std::to_string(limits_.max_part_bytes) + " bytes");
    }
    if (writer.fd_ >= 0) {
        // The steps run in this order so that the content and then the folder entry are on disk
        // before a row names the file. Each step keeps only the first error, since a later one
        // would hide the cause.
        if (writer.write_error_ == 0 && ::fsync(writer.fd_) != 0) {
            writer.write_error_ = errno;
        }
        if (::close(writer.fd_) != 0 && writer.write_error_ == 0) {
            writer.write_error_ = errno;
        }
        // Set whatever close() returned: the number may already belong to a file opened by another
        // thread, and the destructor must not close that one.
        writer.fd_ = -1;
        if (writer.write_error_ == 0 && !sync_dir(parts_dir_)) {
            writer.write_error_ = errno;
        }
        if (writer.write_error_ != 0) {
            throw_io(writer.write_error_, "cannot write", writer.path_);
        }
    }
    const std::string etag = writer.md5_.hex_digest();
    std::string replaced;
    full_database_as_507([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open(writer.account_, writer.key_, writer.upload_id_);
        Transaction transaction(db_);
        // Sending a number again replaces the earlier part. Its file name is read before the row
        // is overwritten, as nothing else would lead to the old file afterwards.
        Statement previous = db_.prepare("SELECT file FROM parts WHERE upload = ? AND number = ?");
        previous.bind(1, writer.upload_id_).bind(2, std::int64_t{writer.number_});
        if (previous.step()) {
            replaced = previous.text(0);
        }
        db_.prepare(
               "INSERT OR REPLACE INTO parts(upload, number, file, size, etag) "
               "VALUES(?, ?, ?, ?, ?)")
            .bind(1, writer.upload_id_)
            .bind(2, std::int64_t{writer.number_})
            .bind(3, writer.file_)
            .bind(4, static_cast<std::int64_t>(writer.size_))
            .bind(5, etag)
            .run();
        // Each committed part starts the expiry period anew, so a long upload stays open as long
        // as its parts keep coming.
        db_.prepare("UPDATE uploads SET touched = ? WHERE id = ?")
            .bind(1, now_ms())
            .bind(2, writer.upload_id_)
            .run();
        transaction.commit();
        // Only after the commit does the file belong to the store. If anything above throws,
        // `path_` is still set and the writer's destructor removes the file.
        writer.path_.clear();
    });
    if (!replaced.empty()) {
        remove_quietly(part_path(replaced));
    }
    return etag;
}

void NodeStore::complete(const std::string &account, const std::string &key,
                         const std::string &upload_id, const std::vector<PartRef> &parts) {
    check_order(parts);
    const std::string listed = parts_text(parts);
    std::vector<std::filesystem::path> sources;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Statement done =
            db_.prepare("SELECT key, parts FROM completed WHERE id = ? AND account = ?");
        done.bind(1, upload_id).bind(2, account);
        // Asked before check_open(), because a finished upload has no row in `uploads` any more
        // and would be answered with 404. That is also the answer for a finished id under another
        // key, and for any repeat after remove_expired() has dropped the record.
        if (done.step() && done.text(0) == key) {
            // The reply to the first completion may have been lost: the same list is answered
            // as it was then.
            if (done.text(1) == listed) {
                return;
            }
            throw RequestError(409, "the upload was completed with other parts");
        }
        check_open(account, key, upload_id);
        std::map<std::int64_t, std::pair<std::string, std::string>> sent;  // file, etag
        Statement select = db_.prepare("SELECT number, file, etag FROM parts WHERE upload = ?");
        select.bind(1, upload_id);
        while (select.step()) {
            sent[select.number(0)] = {select.text(1), select.text(2)};
        }
        // The client's list decides: each listed part must have been sent with the same etag,
        // while a part that was sent but not listed is left out of the object.
        for (const auto &part : parts) {
            const auto found = sent.find(part.number);
            if (found == sent.end()) {
                throw RequestError(400, "part " + std::to_string(part.number) + " was never sent");
            }
            if (found->second.second != part.etag) {
                throw RequestError(400, "the etag of part " + std::to_string(part.number) +
                                            " does not match its content");
            }
            sources.push_back(part_path(found->second.first));
        }
        // Parts of a completing upload stay as they are while they are joined outside the lock.
        completing_.insert(upload_id);
    }

    std::string file;
    std::string replaced;
    std::vector<std::string> part_files;
    try {
        std::uint64_t size = 0;
        if (!discard_bodies_) {
            file = assemble(sources, size);
        }
        // The new object row, the removal of the upload and the memory of its completion are
        // committed together. A crash before that leaves the upload open to be completed again;
        // one after it leaves a completion that can be answered again.
        full_database_as_507([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            Transaction transaction(db_);
            if (!discard_bodies_) {
                Statement previous =
                    db_.prepare("SELECT file FROM objects WHERE account = ? AND key = ?");
                previous.bind(1, account).bind(2, key);
                if (previous.step()) {
                    replaced = previous.text(0);
                }
                // An update keeps the key's place in the listing.
                db_.prepare(replaced.empty()
                                ? "INSERT INTO objects(file, size, account, key) VALUES(?, ?, ?, ?)"
                                : "UPDATE objects SET file = ?, size = ? WHERE account = ? AND "
                                  "key = ?")
                    .bind(1, file)
                    .bind(2, static_cast<std::int64_t>(size))
                    .bind(3, account)
                    .bind(4, key)
                    .run();
            }
            // Reads the files of all parts, including those the client did not list. This must
            // happen before the upload's row is deleted, because the rows in `parts` go with it
            // through ON DELETE CASCADE, which SQLite applies only on connections that enforce
            // foreign keys.
            Statement select = db_.prepare("SELECT file FROM parts WHERE upload = ?");
            select.bind(1, upload_id);
            while (select.step()) {
                part_files.push_back(select.text(0));
            }
            db_.prepare("DELETE FROM uploads WHERE id = ?").bind(1, upload_id).run();
            db_.prepare(
                   "INSERT OR REPLACE INTO completed(id, account, key, parts, finished) "
                   "VALUES(?, ?, ?, ?, ?)")
                .bind(1, upload_id)
                .bind(2, account)
                .bind(3, key)
                .bind(4, listed)
                .bind(5, now_ms())
                .run();
            transaction.commit();
            completing_.erase(upload_id);
        });
    } catch (...) {
        // `file` is set only when assemble() succeeded; when it fails, it removes its own target.
        // The object is dropped here because no committed row names it.
        if (!file.empty()) {
            remove_quietly(object_path(file));
        }
        // The lock taken inside the lambda was released as the exception left it, so it can be
        // taken again here. Without this erase the upload would answer 409 until a restart and
        // never expire.
        std::lock_guard<std::mutex> lock(mutex_);
        completing_.erase(upload_id);
        throw;
    }
    // Only now that no row names them.
    if (!replaced.empty()) {
        remove_quietly(object_path(replaced));
    }
    for (const auto &part : part_files) {
        remove_quietly(part_path(part));
    }
}

// Copies the sources one after the other into a new object file, counts the copied bytes in `size`
// and returns the file's name without its folder. It runs without the lock and relies on
// `completing_` to keep the sources in place. On return the file and its folder entry are synced,
// ready for a row to name them.
std::string NodeStore::assemble(const std::vector<std::filesystem::path> &sources,
                                std::uint64_t &size) {
    const std::string file = random_hex(id_bytes);
    const auto target = object_path(file);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw_io(errno, "cannot create", target);
    }
    std::vector<char> buffer(copy_buffer_bytes);
    // Never returns, since throw_io() always throws. `error` is passed by value, so the calls to
    // close() and unlink() here cannot change what is reported.
    const auto fail = [&](int error, const std::string &what, const std::filesystem::path &path) {
        ::close(fd);
        ::unlink(target.c_str());
        throw_io(error, what, path);
    };
    size = 0;
    for (const auto &source : sources) {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            fail(errno, "cannot open", source);
        }
        while (true) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            // A signal interrupted the read before any byte arrived; nothing is lost by trying
            // again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Saved first because close() may change errno. At the end of the file (n == 0)
                // the value is not used.
                const int error = errno;
                ::close(in);
                if (n < 0) {
                    fail(error, "cannot read", source);
                }
                break;
            }
            if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n))) {
                const int error = errno;
                ::close(in);
                fail(error, "cannot write", target);
            }
            size += static_cast<std::uint64_t>(n);
        }
    }
    if (::fsync(fd) != 0) {
        fail(errno, "cannot write", target);
    }
    // Does not go through `fail`, which would close the descriptor a second time; by then its
    // number could belong to another thread's file.
    if (::close(fd) != 0 || !sync_dir(objects_dir_)) {
        const int error = errno;
        ::unlink(target.c_str());
        throw_io(error, "cannot write", target);
    }
    return file;
}

void NodeStore::remove_expired() {
    // The caller must hold `mutex_`. Times are in milliseconds and the limit in seconds: an expiry
    // of 3600 puts the cutoff 3,600,000 ms before now. Uploads and remembered completions share
    // this cutoff.
    const std::int64_t cutoff = now_ms() - limits_.upload_expiry_seconds * 1000;
    std::vector<std::string> expired;
    Statement select = db_.prepare("SELECT id FROM uploads WHERE touched < ?");
    select.bind(1, cutoff);
    while (select.step()) {
        // A completing upload is skipped however old it is, because assemble() may be reading its
        // part files without the lock.
        if (completing_.count(select.text(0)) == 0) {
            expired.push_back(select.text(0));
        }
    }
    std::vector<std::string> files;
    Transaction transaction(db_);
    for (const auto &id : expired) {
        Statement parts = db_.prepare("SELECT file FROM parts WHERE upload = ?");
        parts.bind(1, id);
        while (parts.step()) {
            files.push_back(parts.text(0));
        }
        db_.prepare("DELETE FROM uploads WHERE id = ?").bind(1, id).run();
    }
    db_.prepare("DELETE FROM completed WHERE finished < ?").bind(1, cutoff).run();
    transaction.commit();
    // Files go after the commit. Stopping in between leaves files without a row, which the next
    // start clears; the other order could leave rows whose files are gone.
    for (const auto &file : files) {
        remove_quietly(part_path(file));
    }
}

// Brings records and folders into agreement at start-up. It first reads the three tables and only
// collects what is wrong, then changes the rows in one transaction, and last sweeps the folders
// for files that no row names. The sets `objects` and `parts` carry the names to keep from the
// first step to the last, so a name missing there costs the file its place.
void NodeStore::check_records() {
    std::set<std::string> objects;
    std::set<std::string> parts;
    std::vector<std::int64_t> bad_objects;
    std::vector<std::pair<std::string, std::int64_t>> bad_parts;
    std::vector<std::string> bad_uploads;
    // Records whose file could not be looked at: kept aside with the file, out of service.
    struct Unchecked {
        std::string file;
        std::filesystem::path folder;
        nlohmann::json record;
        int error;
    };
    std::vector<Unchecked> unchecked;

    Statement select_objects = db_.prepare("SELECT id, key, file, size, account FROM objects");
    while (select_objects.step()) {
        const std::string key = select_objects.text(1);
        const std::string file = select_objects.text(2);
        int error = 0;
        // SQLite does not hold a column to its declared type, so types are tested along with
        // values. An unfit record is treated as lost without building a path from its file name.
        const bool readable = select_objects.is_text(1) && is_acceptable_key(key) &&
                              select_objects.is_text(2) && is_id(file) &&
                              select_objects.is_number(3);
        const FileCheck found = readable
                                    ? check_file(object_path(file), select_objects.number(3), error)
                                    : FileCheck::lost;
        if (found == FileCheck::fits) {
            objects.insert(file);
            continue;
        }
        // Lost and unknown records both leave the table, so neither is served. The unknown ones
        // are first copied to `set_aside` below, in the same transaction.
        bad_objects.push_back(select_objects.number(0));
        if (found == FileCheck::unknown) {
            unchecked.push_back({file,
                                 objects_dir_,
                                 {{"table", "objects"},
                                  {"account", select_objects.text(4)},
                                  {"key", key},
                                  {"file", file},
                                  {"size", select_objects.number(3)}},
                                 error});
            continue;
        }
        log_("warning: " + dir_.string() + ": dropping the key " + printable(key) +
             ": its object file is missing or not of the recorded size");
    }
    Statement select_uploads = db_.prepare("SELECT id, key FROM uploads");
    while (select_uploads.step()) {
        if (!is_id(select_uploads.text(0)) || !is_acceptable_key(select_uploads.text(1))) {
            log_("warning: " + dir_.string() + ": dropping an unreadable upload record");
            bad_uploads.push_back(select_uploads.text(0));
        }
    }
    Statement select_parts = db_.prepare("SELECT upload, number, file, size, etag FROM parts");
    while (select_parts.step()) {
        const std::string file = select_parts.text(2);
        int error = 0;
        const FileCheck found = is_id(file) && select_parts.is_number(3)
                                    ? check_file(part_path(file), select_parts.number(3), error)
                                    : FileCheck::lost;
        if (found == FileCheck::fits) {
            parts.insert(file);
            continue;
        }
        bad_parts.emplace_back(select_parts.text(0), select_parts.number(1));
        if (found == FileCheck::unknown) {
            unchecked.push_back({file,
                                 parts_dir_,
                                 {{"table", "parts"},
                                  {"upload", select_parts.text(0)},
                                  {"number", select_parts.number(1)},
                                  {"file", file},
                                  {"size", select_parts.number(3)},
                                  {"etag", select_parts.text(4)}},
                                 error});
            continue;
        }
        log_("warning: " + dir_.string() + ": dropping part " +
             std::to_string(select_parts.number(1)) + " of upload " +
             printable(select_parts.text(0)) + ": its file is missing or not of the recorded size");
    }
    // Setting aside and deleting succeed or fail together, so a record whose file could not be
    // checked is at no moment in neither table.
    Transaction transaction(db_);
    for (const auto &aside : unchecked) {
        const std::string reason = std::generic_category().message(aside.error);
        db_.prepare(
               "INSERT OR REPLACE INTO set_aside(file, folder, record, reason, since) "
               "VALUES(?, ?, ?, ?, ?)")
            .bind(1, aside.file)
            .bind(2, aside.folder.filename().string())
            .bind(3, record_text(aside.record))
            .bind(4, reason)
            .bind(5, now_ms())
            .run();
        log_("warning: " + dir_.string() + ": cannot check " +
             (aside.folder.filename() / aside.file).string() + " (" + reason +
             "); its record is set aside in the table set_aside and the file is kept");
    }
    for (const auto id : bad_objects) {
        db_.prepare("DELETE FROM objects WHERE id = ?").bind(1, id).run();
    }
    for (const auto &id : bad_uploads) {
        db_.prepare("DELETE FROM uploads WHERE id = ?").bind(1, id).run();
    }
    for (const auto &[upload, number] : bad_parts) {
        db_.prepare("DELETE FROM parts WHERE upload = ? AND number = ?")
            .bind(1, upload)
            .bind(2, number)
            .run();
    }
    transaction.commit();

    // Files set aside earlier stay until the operator deals with them.
    Statement select_aside = db_.prepare("SELECT folder, file FROM set_aside");
    // Runs after the commit, so it also sees the rows just added. `folder` holds the last part of
    // the path, "objects" or "parts", and picks the set that protects the file from the sweep
    // below.
    while (select_aside.step()) {
        (select_aside.text(0) == "objects" ? objects : parts).insert(select_aside.text(1));
    }

    // Files no row names: written by a request that never committed. When the records were
    // lost with a damaged database, they are kept aside instead, since they may be all that is
    // left of stored objects.
    const auto aside = dir_ / ("unrecorded-" + std::to_string(now_ms() / 1000));
    for (const auto &[folder, named] :
         {std::pair{objects_dir_, &objects}, std::pair{parts_dir_, &parts}}) {
        for (const auto &item : std::filesystem::directory_iterator(folder)) {
            if (named->count(item.path().filename().string()) != 0) {
                continue;
            }
            // `aside` is created only when there is a file to move, which is why its existence
            // below tells whether to log. An object file ends up in, for example,
            // unrecorded-1700000000/objects under its old name.
            if (database_set_aside_) {
                ensure_private_dir(aside / folder.filename());
                std::filesystem::rename(item.path(),
                                        aside / folder.filename() / item.path().filename());
            } else {
                remove_quietly(item.path());
            }
        }
    }
    if (database_set_aside_ && std::filesystem::exists(aside)) {
        log_("warning: " + dir_.string() + ": the files of the lost records were moved to " +
             aside.string());
    }
}

std::filesystem::path NodeStore::object_path(const std::string &file) const {
    return objects_dir_ / file;
}

std::filesystem::path NodeStore::part_path(const std::string &file) const {
    return parts_dir_ / file;
}

}  // namespace wendrake::service

/*
 * Stores objects that arrive as uploads in parts, keeping file contents on disk and their records
 * in a database. create_upload() gives an id, begin_part() a writer that takes the bytes,
 * commit_part() turns the finished file into a part, and complete() joins the listed parts into
 * one object. Slow file work happens outside mutex_ and the records are used under it, so
 * conditions checked before a transfer are checked again after it. A file is finished before a row
 * names it and removed only after its row is gone; an interruption in between leaves a file
 * without a row, which the sweep at the next start clears. While parts are being joined,
 * completing_ holds the upload's id and keeps its parts from being changed or expired.
 */
#include "service/nodes/node_store.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "service/base/private_files.h"
#include "service/base/secure_random.h"
#include "service/base/text.h"

namespace wendrake::service {
namespace {

// 16 bytes give names of 32 hex characters, the length is_id() asks for. Changing this would make
// check_records() reject the files and uploads already recorded.
constexpr std::size_t id_bytes = 16;

// Upload ids and file names: id_bytes random bytes as lower-case hex.
bool is_id(const std::string &name) {
    return name.size() == 2 * id_bytes &&
           name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The system clock, because these times are stored and compared again after a restart, when a
// steady clock's values may mean nothing.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs `work`, refusing a database that ran out of room as a full disk.
template <typename Work>
auto full_database_as_no_room(Work work) {
    try {
        return work();
    } catch (const DatabaseError &failure) {
        if (failure.full()) {
            throw no_room();
        }
        // Other database errors go on unchanged to the caller.
        throw;
    }
}

// The list of a completion in the form remembered for answering it again.
std::string parts_text(const std::vector<PartRef> &parts) {
    // Starting from an array makes an empty list "[]" instead of "null". Parts 1 and 2 with etags
    // ab and cd become [[1,"ab"],[2,"cd"]]. complete() compares this text as a whole, so another
    // format would turn a repeat of an already remembered completion into a conflict.
    nlohmann::json list = nlohmann::json::array();
    for (const auto &part : parts) {
        list.push_back({part.number, part.etag});
    }
    return list.dump();
}

void check_order(const std::vector<PartRef> &parts) {
    if (parts.size() > NodeStore::max_part_number) {
        throw NodeFailure(
            NodeRefusal::bad_input,
            "a completion lists at most " + std::to_string(NodeStore::max_part_number) + " parts");
    }
    // Starting at 1 keeps parts[i - 1] in range and lets an empty or single-part list through.
    // Numbers 1, 3, 7 pass, as gaps are allowed; 2, 2 fails at i = 1, so duplicates are refused as
    // well.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].number <= parts[i - 1].number) {
            throw NodeFailure(NodeRefusal::bad_input,
                              "part numbers must be listed in strictly ascending order");
        }
    }
}

// A record as text for the operator, from columns that may hold anything.
std::string record_text(const nlohmann::json &record) {
    // By default dump() throws on text that is not valid UTF-8; the replace handler substitutes
    // such bytes, so a damaged record can still be written down.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Database open_records(const NodeFiles &files, bool in_memory, const LogSink &log, bool &set_aside) {
    if (in_memory) {
        return Database::open(":memory:", log);
    }
    // The folder is prepared before the database is opened inside it. In memory there is no folder
    // to prepare, and `set_aside` keeps the value it came with.
    files.prepare(log);
    return Database::open(files.dir() / "store.db", log, &set_aside);
}

}  // namespace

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

// A writer dropped before its part is committed takes its file with it. An empty path_ means there
// is nothing to remove: either no file was created, or commit_part() has handed it over to a row.
NodeStore::PartWriter::~PartWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

void NodeStore::PartWriter::write(const char *data, std::size_t size) {
    // Counted even when the bytes are dropped, since commit_part() judges the part by this total.
    // With a limit of 10 and two pieces of 6 bytes, size_ reaches 12, the second piece is neither
    // hashed nor written, and the part is refused.
    size_ += size;
    if (size_ > limit_ || write_error_ != 0) {
        return;
    }
    md5_.update(data, size);
    if (fd_ >= 0 && !write_all(fd_, data, size)) {
        // Saved at once, because a later system call may overwrite errno.
        write_error_ = errno;
    }
}

// records_ is built from files_, discard_bodies_, log_ and database_set_aside_. Members are
// initialised in the order the class declares them, so these four have to be declared ahead of it.
NodeStore::NodeStore(std::filesystem::path dir, bool discard_bodies, StoreLimits limits,
                     LogSink log)
    : files_(std::move(dir)),
      discard_bodies_(discard_bodies),
      limits_(limits),
      log_(std::move(log)),
      records_(open_records(files_, discard_bodies_, log_, database_set_aside_)) {
    // With discarded bodies the database is a new one in memory, so there are no earlier records
    // to check.
    if (!discard_bodies_) {
        check_records();
    }
    remove_expired();
}

std::int64_t NodeStore::keys_after(const std::string &account, std::int64_t after,
                                   const std::function<bool(const std::string &key)> &take) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `take` runs with mutex_ held, so it must not call back into the store: a std::mutex cannot
    // be locked twice by one thread. A slow `take` holds up the other operations.
    return records_.keys_after(account, after, take);
}

std::optional<std::filesystem::path> NodeStore::object_file(const std::string &account,
                                                            const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto file = records_.object_file(account, key);
    if (!file) {
        return std::nullopt;
    }
    return files_.object_path(*file);
}

std::string NodeStore::create_upload(const std::string &account, const std::string &key) {
    // Besides the timer's rounds: an account at its cap of open uploads gets the places of its
    // expired ones at once.
    remove_expired();
    return full_database_as_no_room([&] {
        // Counting and adding happen under one lock, so two requests cannot both take an account's
        // last place. The lock starts only here because remove_expired() takes the same mutex
        // itself.
        std::lock_guard<std::mutex> lock(mutex_);
        // Expired uploads no longer count, whether or not the timer has removed them yet.
        if (records_.open_uploads(account, now_ms() - limits_.upload_expiry_seconds * 1000) >=
            limits_.max_open_uploads) {
            throw NodeFailure(NodeRefusal::too_many_uploads,
                              "too many open uploads: complete some or let them expire");
        }
        std::string id = random_hex(id_bytes);
        records_.add_upload(id, account, key, now_ms());
        return id;
    });
}

// Takes no lock, so the caller must hold mutex_, and the answer holds only until it is released.
// With an expiry of 3600 seconds, an upload last touched 3,600,000 ms ago is still open, and one
// millisecond later it is unknown.
void NodeStore::check_open(const std::string &account, const std::string &key,
                           const std::string &upload_id) {
    const auto open_for =
        records_.upload_key(upload_id, account, now_ms() - limits_.upload_expiry_seconds * 1000);
    // Another account's upload is answered as one that does not exist.
    if (!open_for) {
        throw NodeFailure(NodeRefusal::not_found, "unknown upload id");
    }
    if (*open_for != key) {
        throw NodeFailure(NodeRefusal::bad_input, "the upload id belongs to another object name");
    }
    if (completing_.count(upload_id) != 0) {
        throw NodeFailure(NodeRefusal::conflict, "the upload is being completed");
    }
}

std::unique_ptr<NodeStore::PartWriter> NodeStore::begin_part(const std::string &account,
                                                             const std::string &key,
                                                             const std::string &upload_id,
                                                             unsigned number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_open(account, key, upload_id);
        // A full quota is told before the body of a new part is read; a part that would pass
        // it, after.
        check_quota(account, 1 - records_.part_size(upload_id, number));
    }
    // The file gets its row only once it is complete; until then opening the store would
    // remove it as an orphan.
    NodeFiles::NewFile file{"", {}, -1};
    // When bodies are discarded the writer gets no path and a descriptor of -1: it still counts
    // and hashes, so size and etag are worked out as usual.
    if (!discard_bodies_) {
        file = files_.create_part();
    }
    return std::unique_ptr<PartWriter>(new PartWriter(account, key, upload_id, number,
                                                      limits_.max_part_bytes, std::move(file.name),
                                                      std::move(file.path), file.fd));
}

std::string NodeStore::commit_part(PartWriter &writer,
                                   const std::optional<std::string> &expected_md5) {
    if (writer.size_ > limits_.max_part_bytes) {
        throw NodeFailure(
            NodeRefusal::too_large,
            "a part holds at most " + std::to_string(limits_.max_part_bytes) + " bytes");
    }
    std::string etag = writer.md5_.hex_digest();
    if (expected_md5 && *expected_md5 != etag) {
        // The writer removes its file when it goes.
        throw NodeFailure(NodeRefusal::bad_input, "the part's MD5 is " + etag +
                                                      ", its Content-MD5 says " + *expected_md5 +
                                                      ": the part was damaged on the way");
    }
    if (writer.fd_ >= 0) {
        const int fd = writer.fd_;
        // The writer lets go of the descriptor before the call, so even if seal_part() throws, the
        // destructor does not close the same number again. path_ stays set, so the file is still
        // removed in that case.
        writer.fd_ = -1;
        files_.seal_part(fd, writer.write_error_, writer.path_);
    }
    std::optional<std::string> replaced;
    full_database_as_no_room([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again because the body arrived without the lock: meanwhile the upload may have
        // expired or been completed, or other parts may have used up the quota. Replacing a part
        // counts only the difference: 30 bytes over an earlier 20 ask for 10 more.
        check_open(writer.account_, writer.key_, writer.upload_id_);
        check_quota(writer.account_, static_cast<std::int64_t>(writer.size_) -
                                         records_.part_size(writer.upload_id_, writer.number_));
        replaced = records_.put_part(writer.upload_id_, writer.number_, writer.file_,
                                     static_cast<std::int64_t>(writer.size_), etag, now_ms());
        // The row now names the file, so the writer must no longer remove it. Any throw before
        // this point leaves path_ set and the file goes with the writer.
        writer.path_.clear();
    });
    // Removed only after the new row is committed; had storing it failed, the old part would still
    // be needed.
    if (replaced) {
        files_.remove_part(*replaced);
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
        // Looked up before check_open(), because a completed upload has no row in uploads any more
        // and would be reported as unknown. A remembered completion under another key falls
        // through to that check.
        const auto done = records_.completed(upload_id, account);
        if (done && done->first == key) {
            // The reply to the first completion may have been lost: the same list is answered
            // as it was then.
            if (done->second == listed) {
                return;
            }
            throw NodeFailure(NodeRefusal::conflict, "the upload was completed with other parts");
        }
        check_open(account, key, upload_id);
        const auto sent = records_.parts_of(upload_id);
        // Sources are gathered in listed order, which check_order() has made ascending. Parts that
        // were sent but not listed are left out of the object: with 1, 2 and 3 sent and 1 and 3
        // listed, part 2 is not joined, and its file is removed at the end.
        for (const auto &part : parts) {
            const auto found = sent.find(part.number);
            if (found == sent.end()) {
                throw NodeFailure(NodeRefusal::bad_input,
                                  "part " + std::to_string(part.number) + " was never sent");
            }
            if (found->second.etag != part.etag) {
                throw NodeFailure(NodeRefusal::bad_input, "the etag of part " +
                                                              std::to_string(part.number) +
                                                              " does not match its content");
            }
            sources.push_back(files_.part_path(found->second.file));
        }
        // Parts of a completing upload stay as they are while they are joined outside the lock.
        completing_.insert(upload_id);
    }

    std::string file;
    NodeRecords::Unnamed unnamed;
    try {
        std::uint64_t size = 0;
        // Without bodies, file stays empty, and the records then end the upload without storing an
        // object.
        if (!discard_bodies_) {
            file = files_.assemble(sources, size, abandoning_);
        }
        full_database_as_no_room([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            unnamed = records_.complete(account, key, upload_id, file,
                                        static_cast<std::int64_t>(size), listed, now_ms());
            completing_.erase(upload_id);
        });
    } catch (...) {
        // No row has come to name the joined file, so nothing else would remove it before the next
        // start. It is still empty when assemble() itself failed.
        if (!file.empty()) {
            files_.remove_object(file);
        }
        // The lock taken in the lambda was released as the exception left it, so locking again
        // cannot block on itself. Were the id left in completing_, the upload would be refused as
        // being completed and spared from expiry for as long as the store runs.
        std::lock_guard<std::mutex> lock(mutex_);
        completing_.erase(upload_id);
        throw;
    }
    // Only now that no row names them.
    if (!unnamed.object.empty()) {
        files_.remove_object(unnamed.object);
    }
    for (const auto &part : unnamed.parts) {
        files_.remove_part(part);
    }
}

void NodeStore::remove_expired() {
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Uploads in completing_ are spared, since their part files are being read without the
        // lock. The other files are removed after the lock is released, when their rows are
        // already gone.
        files = records_.expire(now_ms() - limits_.upload_expiry_seconds * 1000, completing_);
    }
    for (const auto &file : files) {
        files_.remove_part(file);
    }
}

std::uint64_t NodeStore::stored_bytes(const std::string &account) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::uint64_t>(records_.stored_bytes(account));
}

// Expects mutex_ to be held, so it asks records_ directly; the store's own stored_bytes() would
// lock again. With a quota of 100 and 90 held, 10 more fits and 11 is refused. A change that adds
// nothing passes even over the quota, so a part can be replaced by a smaller one, and testing
// `more` first keeps a negative change out of the unsigned comparison.
void NodeStore::check_quota(const std::string &account, std::int64_t more) {
    const std::int64_t held = records_.stored_bytes(account);
    if (more > 0 && static_cast<std::uint64_t>(held + more) > limits_.quota_bytes) {
        throw NodeFailure(NodeRefusal::no_room, "this account's quota on the node is used up");
    }
}

// Brings records and files into agreement before the store is used. A row whose file fits is kept,
// one whose file is lost is dropped, and one whose file could not be examined moves to set_aside.
// Decisions are collected in `verdict` and written in one go, and the two sets gather the files
// the final sweep must leave alone.
void NodeStore::check_records() {
    std::set<std::string> objects;
    std::set<std::string> parts;
    NodeRecords::Verdict verdict;
    const std::string where = "warning: " + files_.dir().string() + ": ";
    // A record whose file could not be looked at is kept aside with the file, out of service.
    const auto set_aside = [&](const std::string &file, const char *folder,
                               const nlohmann::json &record, int error) {
        const std::string reason = std::generic_category().message(error);
        verdict.set_aside.push_back({file, folder, record_text(record), reason});
        log_(where + "cannot check " + folder + "/" + file + " (" + reason +
             "); its record is set aside in the table set_aside and the file is kept");
    };

    for (const auto &row : records_.objects()) {
        int error = 0;
        // The name is tested before it is used to look for a file: 32 hex characters cannot
        // contain a slash or dots that lead out of the folder. A row failing these tests counts as
        // lost without the disk being touched.
        const FileCheck found = row.well_typed && is_acceptable_key(row.key) && is_id(row.file)
                                    ? files_.check_object(row.file, row.size, error)
                                    : FileCheck::lost;
        if (found == FileCheck::fits) {
            objects.insert(row.file);
            continue;
        }
        // Dropped for both remaining outcomes; an unknown one is copied to set_aside in the same
        // transaction, so its record is not lost.
        verdict.objects.push_back(row.id);
        if (found == FileCheck::unknown) {
            set_aside(row.file, "objects",
                      {{"table", "objects"},
                       {"account", row.account},
                       {"key", row.key},
                       {"file", row.file},
                       {"size", row.size}},
                      error);
            continue;
        }
        log_(where + "dropping the key " + printable(row.key) +
             ": its object file is missing or not of the recorded size");
    }
    for (const auto &[id, key] : records_.uploads()) {
        if (!is_id(id) || !is_acceptable_key(key)) {
            log_(where + "dropping an unreadable upload record");
            verdict.uploads.push_back(id);
        }
    }
    for (const auto &row : records_.parts()) {
        int error = 0;
        const FileCheck found = row.well_typed && is_id(row.file)
                                    ? files_.check_part(row.file, row.size, error)
                                    : FileCheck::lost;
        if (found == FileCheck::fits) {
            parts.insert(row.file);
            continue;
        }
        verdict.parts.emplace_back(row.upload, row.number);
        if (found == FileCheck::unknown) {
            set_aside(row.file, "parts",
                      {{"table", "parts"},
                       {"upload", row.upload},
                       {"number", row.number},
                       {"file", row.file},
                       {"size", row.size},
                       {"etag", row.etag}},
                      error);
            continue;
        }
        log_(where + "dropping part " + std::to_string(row.number) + " of upload " +
             printable(row.upload) + ": its file is missing or not of the recorded size");
    }
    // Has to come before set_aside_files() is read, so that files set aside in this run are among
    // those kept, and before the sweep, so that no row is left naming a file the sweep removes.
    records_.apply(verdict, now_ms());

    // Files set aside, now or earlier, stay until the operator deals with them.
    for (const auto &[folder, file] : records_.set_aside_files()) {
        (folder == "objects" ? objects : parts).insert(file);
    }
    files_.sweep(objects, parts, database_set_aside_, log_);
}

}  // namespace wendrake::service

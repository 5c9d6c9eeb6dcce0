/*
 * Keeps an upload's progress on disk as text lines, so that an interrupted run can be taken up
 * again. Journal::create writes the header and Journal::append the records; on the way back
 * read_journal fetches the text, parse_journal turns it into content and a length, and
 * Journal::reopen cuts the file to that length before more is added. File names derive from one
 * hash, with endings that tell the states of a journal apart. UploadLock guards an upload between
 * processes, and prune_journals takes the same lock before it deletes a journal or a completed
 * one.
 */
#include "transfer/journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "transfer/private_dirs.h"

namespace transfer {
namespace {

constexpr int kFormat = 1;

// The length must match exactly and upper-case digits fail, as the digests written here are in
// lower case.
bool is_hex(const std::string &text, std::size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Leaves `value` alone and gives false when the member is missing or of another kind, so that
// callers can chain calls and stop at the first bad one. Nothing is converted: the text "5" or the
// number 5.0 does not pass for an integer.
template <typename T>
bool take(const Json &object, const char *name, T &value) {
    const auto found = object.find(name);
    if (found == object.end()) {
        return false;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) {
            return false;
        }
    } else if (!found->is_number_integer()) {
        return false;
    }
    value = found->get<T>();
    return true;
}

std::optional<JournalHeader> parse_header(std::string_view line) {
    const std::optional<Json> object = parse_json(line);
    JournalHeader header;
    int format = 0;
    // The null check comes first because the later terms dereference `object`. A size of 0 is let
    // through, but a part_size of 0 is not, since parse_journal divides by it.
    if (!object || !object->is_object() || !take(*object, "wendrake_journal", format) ||
        format != kFormat || !take(*object, "account", header.account) ||
        !take(*object, "node", header.node) || !take(*object, "port", header.port) ||
        !take(*object, "key", header.key) || !take(*object, "path", header.path) ||
        !take(*object, "size", header.size) || !take(*object, "mtime_ns", header.mtime_ns) ||
        !take(*object, "part_size", header.part_size) ||
        !take(*object, "upload_id", header.upload_id) || header.size < 0 || header.part_size <= 0) {
        return std::nullopt;
    }
    return header;
}

std::optional<JournalPart> parse_part(std::string_view line, long long part_count) {
    const std::optional<Json> object = parse_json(line);
    JournalPart part;
    if (!object || !object->is_object() || !take(*object, "part", part.number) || part.number < 1 ||
        part.number > part_count) {
        return std::nullopt;
    }
    // Older journals hold a SHA-256 where newer ones hold the MD5 that the part was sent with.
    const bool md5 = take(*object, "md5", part.md5) && is_hex(part.md5, 32);
    if (!md5 && !(take(*object, "sha256", part.sha256) && is_hex(part.sha256, 64))) {
        return std::nullopt;
    }
    // Only the presence of the etag is checked. It is kept as the JSON value it is, so that
    // part_line can write the same value back.
    const auto etag = object->find("etag");
    if (etag == object->end()) {
        return std::nullopt;
    }
    part.etag = *etag;
    return part;
}

}  // namespace

// The part size counts because a part number means the same bytes only when the file is cut alike:
// part 2 starts at byte 4 with parts of 4 bytes, but at byte 8 with parts of 8.
bool JournalHeader::same_target(const JournalHeader &other) const {
    return account == other.account && node == other.node && port == other.port &&
           key == other.key && path == other.path && part_size == other.part_size;
}

std::string header_line(const JournalHeader &header) {
    Json object = Json::object();
    object["wendrake_journal"] = kFormat;
    object["account"] = header.account;
    object["node"] = header.node;
    object["port"] = header.port;
    object["key"] = header.key;
    object["path"] = header.path;
    object["size"] = header.size;
    object["mtime_ns"] = header.mtime_ns;
    object["part_size"] = header.part_size;
    object["upload_id"] = header.upload_id;
    // The newline goes last, so a write that is cut short leaves a line without one, which
    // parse_journal does not count.
    return to_ascii_json(object) + "\n";
}

std::string part_line(const JournalPart &part) {
    Json object = Json::object();
    object["part"] = part.number;
    object["etag"] = part.etag;
    // A record from an older journal has no MD5 and goes out with the SHA-256 it came with.
    if (part.md5.empty()) {
        object["sha256"] = part.sha256;
    } else {
        object["md5"] = part.md5;
    }
    return to_ascii_json(object) + "\n";
}

std::optional<JournalContent> parse_journal(std::string_view text) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<JournalHeader> header = parse_header(text.substr(0, end));
    if (!header) {
        return std::nullopt;
    }
    JournalContent content;
    content.header = std::move(*header);
    // Rounds up, so a short last part counts: 10 bytes in parts of 4 give (10 + 3) / 4 = 3. An
    // empty file gives 0, and then no part number is accepted.
    const long long part_count =
        (content.header.size + content.header.part_size - 1) / content.header.part_size;
    content.whole_bytes = end + 1;
    // whole_bytes moves on only after a line has parsed, so it is both the start of the next line
    // and the length worth keeping. With a header of 200 bytes, a record of 50 and 20 bytes cut
    // off, it goes from 200 to 250 and stays there.
    while ((end = text.find('\n', content.whole_bytes)) != std::string_view::npos) {
        std::optional<JournalPart> part =
            parse_part(text.substr(content.whole_bytes, end - content.whole_bytes), part_count);
        if (!part) {
            break;
        }
        const long long number = part->number;
        content.parts[number] = std::move(*part);
        content.whole_bytes = end + 1;
    }
    return content;
}

std::string journal_path(const std::string &dir, const JournalHeader &header) {
    // The newlines keep neighbouring fields apart: without them "ab" and "c" would hash like "a"
    // and "bc". The part size is left out, so a run with another part size finds the same journal
    // and same_target tells the two apart.
    const std::string identity = header.account + '\n' + header.node + '\n' + header.port + '\n' +
                                 header.key + '\n' + header.path;
    return dir + "/" + sha256_hex(identity).substr(0, 32) + ".journal";
}

namespace {

constexpr char kJournalEnding[] = ".journal";

// The journal's name with its ending replaced.
std::string beside(const std::string &journal, const std::string &ending) {
    std::string path = journal;
    // sizeof counts the terminating zero, hence the - 1. "x.journal" with ".lock" becomes
    // "x.lock"; a name without the ending just gets the new one added.
    if (path.size() >= sizeof kJournalEnding - 1 &&
        path.compare(path.size() - (sizeof kJournalEnding - 1), std::string::npos,
                     kJournalEnding) == 0) {
        path.resize(path.size() - (sizeof kJournalEnding - 1));
    }
    return path + ending;
}

bool ends_with(const std::string &text, std::string_view ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), std::string::npos, ending) == 0;
}

}  // namespace

std::string completed_path(const std::string &journal) {
    return beside(journal, ".completed");
}

// The rename replaces an earlier completed journal of the same file in one step, and the directory
// is synced so that the new name outlasts a crash. When only that sync fails the result is false
// although the journal has already moved.
bool mark_completed(const std::string &journal, std::string &error) {
    const std::string completed = completed_path(journal);
    if (::rename(journal.c_str(), completed.c_str()) != 0) {
        error = "cannot keep the journal " + journal + ": " + std::strerror(errno);
        return false;
    }
    return sync_parent(completed, error);
}

std::optional<std::string> set_aside(const std::string &journal, std::string &error) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const std::string aside = beside(journal, "." + std::to_string(seconds) + ".set-aside");
    if (::rename(journal.c_str(), aside.c_str()) != 0 || !sync_parent(aside, error)) {
        // A text that sync_parent left is kept, and errno is used only when there is none. The
        // caller therefore has to pass `error` in empty, or a failed rename would be reported with
        // the old text.
        if (error.empty()) {
            error = "cannot set the journal " + journal + " aside: " + std::strerror(errno);
        }
        return std::nullopt;
    }
    return aside;
}

std::optional<UploadLock> UploadLock::take(const std::string &journal, bool &busy,
                                           std::string &error) {
    const std::string path = beside(journal, ".lock");
    busy = false;
    // The lock file goes when a hold ends, so a run may lock a file that another has just
    // unlinked: it then tries again on the file that the name now stands for.
    for (;;) {
        Descriptor file(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (file.get() < 0) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // LOCK_NB makes a taken lock fail at once instead of waiting. In that case `busy` is the
        // whole answer and `error` stays as it was.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                busy = true;
            } else {
                error = "cannot lock " + path + ": " + std::strerror(errno);
            }
            return std::nullopt;
        }
        struct stat held {};
        struct stat named {};
        // The lock belongs to the open file, not to its name. Only when both lead to the same
        // device and inode will the next run, which opens by name, meet this lock.
        if (::fstat(file.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return UploadLock(path, std::move(file));
        }
    }
}

// An empty path_ marks an object that holds nothing. The exchange guarantees it for `other`, whose
// destructor would otherwise unlink the lock file that this object now answers for.
UploadLock::UploadLock(UploadLock &&other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

// The hold this object already has is let go first, so that its lock file is not left behind.
// Without the check for self-assignment that would drop the very hold being kept.
UploadLock &UploadLock::operator=(UploadLock &&other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        file_ = std::move(other.file_);
    }
    return *this;
}

UploadLock::~UploadLock() {
    release();
}

void UploadLock::release() {
    if (!path_.empty()) {
        // Unlinked while still held, so that no run can hold the old file and another the new.
        ::unlink(path_.c_str());
        path_.clear();
    }
    file_ = Descriptor(-1);
}

int prune_journals(const std::string &dir, std::chrono::hours age) {
    const auto oldest = std::filesystem::file_time_type::clock::now() - age;
    std::error_code code;
    // Names are gathered before anything is deleted, because the second pass creates and removes
    // lock files in the directory being listed.
    std::vector<std::string> old;
    for (const auto &entry : std::filesystem::directory_iterator(dir, code)) {
        const std::string name = entry.path().filename().string();
        std::error_code entry_code;
        // entry_code is looked at last on purpose: when last_write_time fails it gives the
        // smallest possible time, which would pass for very old.
        if (!entry.is_regular_file(entry_code) || entry.last_write_time(entry_code) >= oldest ||
            entry_code) {
            continue;
        }
        if (ends_with(name, kJournalEnding) || ends_with(name, ".completed") ||
            ends_with(name, ".set-aside") || ends_with(name, ".lock") ||
            name.find(".new.") != std::string::npos) {
            old.push_back(entry.path().string());
        }
    }
    int removed = 0;
    for (const std::string &path : old) {
        if (ends_with(path, ".lock")) {
            // Taking a left-over lock and letting it go removes it.
            bool busy = false;
            std::string error;
            // Age alone does not show that a lock is idle, since holding it does not touch the
            // file's time. "x.lock" is turned into "x.journal" because take derives the lock's
            // name from the journal's; the 5 is the length of ".lock". The temporary hold ends
            // with this statement, and a lock that is busy is not counted.
            removed += UploadLock::take(beside(path.substr(0, path.size() - 5), kJournalEnding),
                                        busy, error)
                           ? 1
                           : 0;
            continue;
        }
        // Declared outside the branch so that the hold lasts until after the unlink below.
        // Set-aside and half-written files are removed without one.
        std::optional<UploadLock> hold;
        if (ends_with(path, kJournalEnding) || ends_with(path, ".completed")) {
            const std::string journal =
                ends_with(path, ".completed")
                    ? path.substr(0, path.size() - std::string_view(".completed").size()) +
                          kJournalEnding
                    : path;
            bool busy = false;
            std::string error;
            hold = UploadLock::take(journal, busy, error);
            if (!hold) {
                continue;
            }
        }
        removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
    }
    return removed;
}

std::optional<Journal> Journal::create(const std::string &path, const JournalHeader &header,
                                       std::string &error) {
    if (!replace_file(path, header_line(header), error)) {
        return std::nullopt;
    }
    // The length is that of the header just written, so the cut made by reopen removes nothing
    // here.
    return reopen(path, header_line(header).size(), error);
}

std::optional<Journal> Journal::reopen(const std::string &path, std::size_t whole_bytes,
                                       std::string &error) {
    // With O_APPEND each write lands at the end of the file, which after the cut is the end of the
    // last whole line. Without the cut a new record would join the broken line, and parse_journal
    // would stop there.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0 || ::ftruncate(file.get(), static_cast<off_t>(whole_bytes)) != 0 ||
        ::fsync(file.get()) != 0) {
        error = "cannot write the journal " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return Journal(path, std::move(file));
}

// With a gap of one second and a sync at 0 s, a record at 0.4 s is not due and one at 1.2 s is;
// the next is then due from 2.2 s. The time is noted before the sync happens, so the caller has to
// make it.
bool JournalSyncs::due(Clock::time_point now) {
    if (now - synced_ < gap_) {
        return false;
    }
    synced_ = now;
    return true;
}

bool Journal::append(const JournalPart &part, std::string &error) {
    if (!write_all(file_.get(), part_line(part))) {
        error = "cannot write the journal " + path_ + ": " + std::strerror(errno);
        return false;
    }
    unsynced_ = true;
    // No timer runs here: records that were not due wait for a later append or a call of sync.
    // False can also mean that the record was written but the sync failed.
    return !syncs_.due(JournalSyncs::Clock::now()) || sync(error);
}

bool Journal::sync(std::string &error) {
    // After a failure unsynced_ stays true, so a later call tries again.
    if (unsynced_ && ::fsync(file_.get()) != 0) {
        error = "cannot write the journal " + path_ + ": " + std::strerror(errno);
        return false;
    }
    unsynced_ = false;
    return true;
}

std::optional<std::string> read_journal(const std::string &path, std::string &error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno != ENOENT) {
            error = "cannot read the journal " + path + ": " + std::strerror(errno);
        }
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty file gives an empty text rather than nothing; parse_journal then refuses it for
    // want of a header line.
    text << file.rdbuf();
    return text.str();
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return hex_encode(digest, size);
}

}  // namespace transfer

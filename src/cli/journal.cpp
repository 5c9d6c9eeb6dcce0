/*
 * Keeps the record of a multipart upload as a text file: one JSON header line naming the upload,
 * then one JSON line for each part appended. To resume, read_journal fetches the text,
 * parse_journal yields the header, the usable parts and the length of the usable text, and
 * Journal::reopen cuts the file to that length before new parts are appended. Journal::create
 * starts a new file and goes through the same reopen. Appends reach the disk in batches, so the
 * owner calls sync when the last ones must be durable.
 */
#include "cli/journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cli {
namespace {

// Written into each header and demanded back by parse_header, so raising it makes every existing
// journal unreadable.
constexpr int kFormat = 1;

std::string hex(const unsigned char *bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Accepts lower case only, which is what hex produces.
bool is_hex(const std::string &text, std::size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Strings must be JSON strings and every other T a JSON integer, with no conversion between them.
// On false, `value` keeps what it had.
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
    const auto etag = object->find("etag");
    if (etag == object->end()) {
        return std::nullopt;
    }
    // The etag stays the JSON value it was, whatever its type, so part_line writes it back
    // unchanged.
    part.etag = *etag;
    return part;
}

}  // namespace

// Leaves out size, mtime_ns and upload_id, so true does not mean that the local file is unchanged.
// part_size counts because part numbers stand for other byte ranges once it differs.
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
    return to_ascii_json(object) + "\n";
}

std::string part_line(const JournalPart &part) {
    Json object = Json::object();
    object["part"] = part.number;
    object["etag"] = part.etag;
    // An empty md5 marks a part read from an older journal, which keeps its SHA-256 when written
    // again.
    if (part.md5.empty()) {
        object["sha256"] = part.sha256;
    } else {
        object["md5"] = part.md5;
    }
    return to_ascii_json(object) + "\n";
}

// Returns nothing if the header line is unfinished or unusable. After it, reading stops at the
// first bad or unfinished line and keeps the parts before it, so a write cut short costs only the
// tail.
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
    // Rounds up: size 10 with part_size 4 gives 13 / 4 = 3 parts, the last one short. An empty
    // file gives 0, so no part line is accepted.
    const long long part_count =
        (content.header.size + content.header.part_size - 1) / content.header.part_size;
    content.whole_bytes = end + 1;
    while ((end = text.find('\n', content.whole_bytes)) != std::string_view::npos) {
        std::optional<JournalPart> part =
            parse_part(text.substr(content.whole_bytes, end - content.whole_bytes), part_count);
        if (!part) {
            break;
        }
        const long long number = part->number;
        // A part recorded twice keeps its later line.
        content.parts[number] = std::move(*part);
        // Moves only past accepted lines, so whole_bytes ends just after the newline of the last
        // usable one.
        content.whole_bytes = end + 1;
    }
    return content;
}

std::string journal_path(const std::string &dir, const JournalHeader &header) {
    // The newlines keep neighbouring fields apart, so "ab" with "c" and "a" with "bc" give
    // different names. part_size is not included: a changed part size finds the same file, and
    // same_target tells the difference.
    const std::string identity = header.account + '\n' + header.node + '\n' + header.port + '\n' +
                                 header.key + '\n' + header.path;
    return dir + "/" + sha256_hex(identity).substr(0, 32) + ".journal";
}

std::optional<Journal> Journal::create(const std::string &path, const JournalHeader &header,
                                       std::string &error) {
    if (!replace_file(path, header_line(header), error)) {
        return std::nullopt;
    }
    return reopen(path, header_line(header).size(), error);
}

// The file must exist already, and a symbolic link as its last component is refused. whole_bytes
// must come from this file's own content: the cut removes a broken tail that would otherwise run
// into the next appended line.
std::optional<Journal> Journal::reopen(const std::string &path, std::size_t whole_bytes,
                                       std::string &error) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0 || ::ftruncate(file.get(), static_cast<off_t>(whole_bytes)) != 0 ||
        ::fsync(file.get()) != 0) {
        error = "cannot write the journal " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return Journal(path, std::move(file));
}

// A true answer restarts the gap at once, so the caller has to sync then.
bool JournalSyncs::due(Clock::time_point now) {
    if (now - synced_ < gap_) {
        return false;
    }
    synced_ = now;
    return true;
}

// True means the line was written, not that it is on the disk: fsync runs only when syncs_ says it
// is due, which spares one for every part.
bool Journal::append(const JournalPart &part, std::string &error) {
    if (!write_all(file_.get(), part_line(part))) {
        error = "cannot write the journal " + path_ + ": " + std::strerror(errno);
        return false;
    }
    unsynced_ = true;
    return !syncs_.due(JournalSyncs::Clock::now()) || sync(error);
}

bool Journal::sync(std::string &error) {
    if (unsynced_ && ::fsync(file_.get()) != 0) {
        error = "cannot write the journal " + path_ + ": " + std::strerror(errno);
        return false;
    }
    unsynced_ = false;
    return true;
}

// A file that does not exist gives nothing and leaves `error` untouched, so pass in an empty
// `error` to tell a first upload from a failed read.
std::optional<std::string> read_journal(const std::string &path, std::string &error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno != ENOENT) {
            error = "cannot read the journal " + path + ": " + std::strerror(errno);
        }
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return hex(digest, size);
}

}  // namespace cli

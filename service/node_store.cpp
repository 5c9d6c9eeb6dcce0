#include "service/node_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "service/private_files.h"
#include "service/request_error.h"
#include "service/secure_random.h"
#include "service/text.h"

namespace wendrake::service {
namespace {

constexpr std::size_t id_bytes = 16;
constexpr std::size_t copy_buffer_bytes = 1 << 20;
constexpr std::string_view part_suffix = ".part";

// Upload ids and object file names: id_bytes random bytes as lower-case hex.
bool is_id(const std::string &name) {
    return name.size() == 2 * id_bytes &&
           name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The number of a finished part's file "<n>.part"; none for any other name.
std::optional<unsigned> part_number_of(const std::string &name) {
    if (name.size() <= part_suffix.size() ||
        name.compare(name.size() - part_suffix.size(), part_suffix.size(), part_suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(0, name.size() - part_suffix.size());
    if (digits.size() > 5 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long number = std::stoul(digits);
    if (number > NodeStore::max_part_number) {
        return std::nullopt;
    }
    return static_cast<unsigned>(number);
}

[[noreturn]] void throw_errno(const std::string &what, const std::filesystem::path &path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Reads `file` to its end, handing each block to `take`.
template <typename Take>
void read_blocks(const std::filesystem::path &file, Take take) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_errno("cannot open", file);
    }
    std::vector<char> buffer(copy_buffer_bytes);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            throw_errno("cannot read", file);
        }
        if (n == 0) {
            break;
        }
        take(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
}

std::string md5_of_file(const std::filesystem::path &file) {
    Md5 md5;
    read_blocks(file, [&md5](const char *data, std::size_t size) { md5.update(data, size); });
    return md5.hex_digest();
}

void remove_quietly(const std::filesystem::path &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

NodeStore::PartWriter::PartWriter(std::string key, std::string upload_id, unsigned number,
                                  std::uint64_t limit, std::filesystem::path temp_file, int fd)
    : key_(std::move(key)),
      upload_id_(std::move(upload_id)),
      number_(number),
      limit_(limit),
      temp_file_(std::move(temp_file)),
      fd_(fd) {}

NodeStore::PartWriter::~PartWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temp_file_.empty()) {
        ::unlink(temp_file_.c_str());
    }
}

void NodeStore::PartWriter::write(const char *data, std::size_t size) {
    size_ += size;
    if (size_ > limit_ || write_failed_) {
        return;
    }
    md5_.update(data, size);
    if (fd_ >= 0 && !write_all(fd_, data, size)) {
        write_failed_ = true;
    }
}

NodeStore::NodeStore(std::filesystem::path dir, bool discard_bodies, std::uint64_t max_part_bytes,
                     LogSink log)
    : dir_(std::move(dir)),
      objects_dir_(dir_ / "objects"),
      uploads_dir_(dir_ / "uploads"),
      discard_bodies_(discard_bodies),
      max_part_bytes_(max_part_bytes),
      log_(std::move(log)) {
    ensure_private_dir(dir_);
    ensure_private_dir(objects_dir_);
    ensure_private_dir(uploads_dir_);
    load_index();
    if (!discard_bodies_) {
        load_uploads();
    }
}

std::vector<std::string> NodeStore::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(objects_.size());
    for (const auto &entry : objects_) {
        keys.push_back(entry.key);
    }
    return keys;
}

std::optional<std::filesystem::path> NodeStore::object_file(const std::string &key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : objects_) {
        if (entry.key == key) {
            return objects_dir_ / entry.file;
        }
    }
    return std::nullopt;
}

std::string NodeStore::create_upload(const std::string &key) {
    const std::string id = random_hex(id_bytes);
    if (!discard_bodies_) {
        ensure_private_dir(upload_dir(id));
        write_file_atomic(upload_dir(id) / "upload.json", nlohmann::json({{"key", key}}).dump(),
                          0600);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_[id].key = key;
    return id;
}

NodeStore::Upload &NodeStore::open_upload(const std::string &key, const std::string &upload_id) {
    const auto found = uploads_.find(upload_id);
    if (found == uploads_.end()) {
        throw RequestError(404, "unknown upload id");
    }
    if (found->second.key != key) {
        throw RequestError(400, "the upload id belongs to another object name");
    }
    if (found->second.completing) {
        throw RequestError(409, "the upload is being completed");
    }
    return found->second;
}

std::unique_ptr<NodeStore::PartWriter> NodeStore::begin_part(const std::string &key,
                                                             const std::string &upload_id,
                                                             unsigned number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_upload(key, upload_id);
    }
    std::filesystem::path temp_file;
    int fd = -1;
    if (!discard_bodies_) {
        // A hidden name: opening the store removes whatever is not a finished part.
        std::string temp = (upload_dir(upload_id) / ".incoming-XXXXXX").string();
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            throw RequestError(404, "unknown upload id");
        }
        temp_file = temp;
    }
    return std::unique_ptr<PartWriter>(
        new PartWriter(key, upload_id, number, max_part_bytes_, std::move(temp_file), fd));
}

std::string NodeStore::commit_part(PartWriter &writer) {
    if (writer.size_ > max_part_bytes_) {
        throw RequestError(413,
                           "a part holds at most " + std::to_string(max_part_bytes_) + " bytes");
    }
    const bool closed = writer.fd_ < 0 || ::close(writer.fd_) == 0;
    writer.fd_ = -1;
    if (writer.write_failed_ || !closed) {
        throw std::runtime_error("cannot store a part of upload " + writer.upload_id_);
    }
    const std::string etag = writer.md5_.hex_digest();
    std::lock_guard<std::mutex> lock(mutex_);
    Upload &upload = open_upload(writer.key_, writer.upload_id_);
    if (!writer.temp_file_.empty()) {
        const auto target = part_file(writer.upload_id_, writer.number_);
        if (::rename(writer.temp_file_.c_str(), target.c_str()) != 0) {
            throw_errno("cannot store", target);
        }
        writer.temp_file_.clear();
    }
    upload.etags[writer.number_] = etag;
    return etag;
}

void NodeStore::check_parts(const Upload &upload, const std::vector<PartRef> &parts) const {
    for (const auto &part : parts) {
        const auto found = upload.etags.find(part.number);
        if (found == upload.etags.end()) {
            throw RequestError(400, "part " + std::to_string(part.number) + " was never sent");
        }
        if (found->second != part.etag) {
            throw RequestError(400, "the etag of part " + std::to_string(part.number) +
                                        " does not match its content");
        }
    }
}

void NodeStore::complete(const std::string &key, const std::string &upload_id,
                         const std::vector<PartRef> &parts) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Upload &upload = open_upload(key, upload_id);
        check_parts(upload, parts);
        if (discard_bodies_) {
            uploads_.erase(upload_id);
            return;
        }
        // Parts of a completing upload stay as they are while they are joined outside the lock.
        upload.completing = true;
    }
    try {
        assemble(key, upload_id, parts);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_.at(upload_id).completing = false;
        throw;
    }
}

void NodeStore::assemble(const std::string &key, const std::string &upload_id,
                         const std::vector<PartRef> &parts) {
    const std::string file = random_hex(id_bytes);
    const auto temp = objects_dir_ / (file + ".incoming");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw_errno("cannot create", temp);
    }
    try {
        for (const auto &part : parts) {
            read_blocks(part_file(upload_id, part.number),
                        [fd, &temp](const char *data, std::size_t size) {
                            if (!write_all(fd, data, size)) {
                                throw_errno("cannot write", temp);
                            }
                        });
        }
        if (::close(fd) != 0) {
            throw_errno("cannot write", temp);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), (objects_dir_ / file).c_str()) != 0) {
        ::unlink(temp.c_str());
        throw_errno("cannot store", objects_dir_ / file);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    const auto previous = std::find_if(objects_.begin(), objects_.end(),
                                       [&key](const Entry &entry) { return entry.key == key; });
    std::string replaced;
    if (previous == objects_.end()) {
        objects_.push_back({key, file});
    } else {
        replaced = previous->file;
        previous->file = file;
    }
    try {
        save_index();
    } catch (...) {
        if (replaced.empty()) {
            objects_.pop_back();
        } else {
            previous->file = replaced;
        }
        ::unlink((objects_dir_ / file).c_str());
        throw;
    }
    uploads_.erase(upload_id);
    remove_quietly(upload_dir(upload_id));
    if (!replaced.empty()) {
        remove_quietly(objects_dir_ / replaced);
    }
}

void NodeStore::load_index() {
    const auto index_file = dir_ / "index.json";
    for (const auto &item : std::filesystem::directory_iterator(dir_)) {
        if (item.path().filename().string().rfind(".index.json.", 0) == 0) {
            remove_quietly(item.path());
        }
    }
    bool changed = false;
    if (std::filesystem::exists(index_file)) {
        const auto index = nlohmann::json::parse(read_file(index_file), nullptr, false);
        if (!index.is_object() || !index.contains("objects") || !index["objects"].is_array()) {
            throw std::runtime_error(index_file.string() + " is not a valid index");
        }
        for (const auto &entry : index["objects"]) {
            const bool valid = entry.is_object() && entry.contains("key") &&
                               entry["key"].is_string() && entry.contains("file") &&
                               entry["file"].is_string();
            const std::string key = valid ? entry["key"].get<std::string>() : "";
            const std::string file = valid ? entry["file"].get<std::string>() : "";
            const bool duplicate =
                std::any_of(objects_.begin(), objects_.end(),
                            [&key](const Entry &known) { return known.key == key; });
            if (valid && is_acceptable_key(key) && is_id(file) && !duplicate &&
                std::filesystem::is_regular_file(objects_dir_ / file)) {
                objects_.push_back({key, file});
            } else {
                log_("warning: " + index_file.string() +
                     " names an object that is gone: " + printable(entry.dump()));
                changed = true;
            }
        }
    }
    for (const auto &item : std::filesystem::directory_iterator(objects_dir_)) {
        const std::string name = item.path().filename().string();
        const bool indexed =
            std::any_of(objects_.begin(), objects_.end(),
                        [&name](const Entry &entry) { return entry.file == name; });
        if (!indexed) {
            remove_quietly(item.path());
        }
    }
    if (changed) {
        save_index();
    }
}

void NodeStore::load_uploads() {
    for (const auto &item : std::filesystem::directory_iterator(uploads_dir_)) {
        const std::string id = item.path().filename().string();
        std::optional<std::string> key;
        if (item.is_directory() && is_id(id) &&
            std::filesystem::is_regular_file(item.path() / "upload.json")) {
            const auto meta =
                nlohmann::json::parse(read_file(item.path() / "upload.json"), nullptr, false);
            if (meta.is_object() && meta.contains("key") && meta["key"].is_string() &&
                is_acceptable_key(meta["key"].get<std::string>())) {
                key = meta["key"].get<std::string>();
            }
        }
        if (!key) {
            log_("warning: removing the unreadable upload " + item.path().string());
            remove_quietly(item.path());
            continue;
        }
        Upload &upload = uploads_[id];
        upload.key = *key;
        for (const auto &part : std::filesystem::directory_iterator(item.path())) {
            const std::string name = part.path().filename().string();
            const auto number = part_number_of(name);
            if (number && part.is_regular_file()) {
                upload.etags[*number] = md5_of_file(part.path());
            } else if (name != "upload.json") {
                remove_quietly(part.path());
            }
        }
    }
}

void NodeStore::save_index() const {
    nlohmann::json objects = nlohmann::json::array();
    for (const auto &entry : objects_) {
        objects.push_back({{"key", entry.key}, {"file", entry.file}});
    }
    write_file_atomic(dir_ / "index.json", nlohmann::json({{"objects", objects}}).dump(1) + "\n",
                      0600);
}

std::filesystem::path NodeStore::upload_dir(const std::string &upload_id) const {
    return uploads_dir_ / upload_id;
}

std::filesystem::path NodeStore::part_file(const std::string &upload_id, unsigned number) const {
    return upload_dir(upload_id) / (std::to_string(number) + ".part");
}

}  // namespace wendrake::service

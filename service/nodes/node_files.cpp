/*
 * Stores object and part contents so that they outlast a power cut by the time seal_part or
 * assemble returns: the data is synced first, then the folder that holds the name. A part passes
 * through create_part, the caller's own writes and seal_part; assemble later copies such files
 * into one new object file. At start-up prepare comes first, because the checks and sweep work on
 * the folders it makes. The checks tell which records still have their file, and sweep then clears
 * out whatever the given sets do not name.
 */
#include "service/nodes/node_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "service/base/private_files.h"
#include "service/base/secure_random.h"

namespace wendrake::service {
namespace {

constexpr std::size_t name_bytes = 16;
constexpr std::size_t copy_buffer_bytes = 1 << 20;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For clean-up that must not turn into a failure of its own: file system errors are dropped, and a
// path that is already gone is no error.
void remove_quietly(const std::filesystem::path &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// A missing path counts as lost, and so does a wrong type or size: a 7-byte file recorded as 10
// bytes is lost. `error` is set only when stat fails.
FileCheck check_file(const std::filesystem::path &path, std::int64_t size, int &error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = errno;
        return error == ENOENT || error == ENOTDIR ? FileCheck::lost : FileCheck::unknown;
    }
    return S_ISREG(info.st_mode) && info.st_size == size ? FileCheck::fits : FileCheck::lost;
}

// The records of an older version (index.json and the folders beside it) are not read; they are
// moved aside, untouched, so that opening the store does not take their files for orphans.
void set_old_layout_aside(const std::filesystem::path &dir, const LogSink &log) {
    // A lone objects folder proves nothing, since the present layout uses that name too.
    if (!std::filesystem::exists(dir / "index.json") && !std::filesystem::exists(dir / "uploads")) {
        return;
    }
    const auto aside = dir / ("old-format-" + std::to_string(now_seconds()));
    ensure_private_dir(aside);
    // The uploads folder goes last: a run cut short before moving it still finds it at the next
    // start and moves the rest.
    for (const char *name : {"index.json", "objects", "uploads"}) {
        if (std::filesystem::exists(dir / name)) {
            std::filesystem::rename(dir / name, aside / name);
        }
    }
    log("warning: " + dir.string() + " held records of an older version; they are not served " +
        "and were moved to " + aside.string());
}

}  // namespace

RequestError no_room() {
    return RequestError(507, "the node has no room left");
}

// A used-up quota (EDQUOT) is answered like a full disk.
void throw_file_error(int error, const std::string &what, const std::filesystem::path &path) {
    if (error == ENOSPC || error == EDQUOT) {
        throw no_room();
    }
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// The folder paths are built from dir_, not from the moved-from parameter, which relies on dir_
// being declared before them.
NodeFiles::NodeFiles(std::filesystem::path dir)
    : dir_(std::move(dir)), objects_dir_(dir_ / "objects"), parts_dir_(dir_ / "parts") {}

void NodeFiles::prepare(const LogSink &log) const {
    ensure_private_dir(dir_);
    // Comes before objects/ is made: the move takes away a folder of that name, so one made
    // earlier would be gone afterwards.
    set_old_layout_aside(dir_, log);
    ensure_private_dir(objects_dir_);
    ensure_private_dir(parts_dir_);
    // The folders a first upload writes into must themselves survive a power cut.
    if (!sync_dir(dir_) || !sync_dir(dir_.parent_path())) {
        throw std::system_error(errno, std::generic_category(), "cannot sync " + dir_.string());
    }
}

std::filesystem::path NodeFiles::object_path(const std::string &file) const {
    return objects_dir_ / file;
}

std::filesystem::path NodeFiles::part_path(const std::string &file) const {
    return parts_dir_ / file;
}

NodeFiles::NewFile NodeFiles::create_part() const {
    NewFile created{random_hex(name_bytes), {}, -1};
    created.path = part_path(created.name);
    // O_EXCL makes a name clash fail instead of overwriting another part. The caller owns the
    // descriptor until seal_part closes it.
    created.fd = ::open(created.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created.fd < 0) {
        throw_file_error(errno, "cannot create", created.path);
    }
    return created;
}

void NodeFiles::seal_part(int fd, int error, const std::filesystem::path &path) const {
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    // Closes even after an error, so the descriptor is given up on every path; the first error met
    // is the one reported.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // Syncing the file alone does not make its name durable; that takes the folder sync.
    if (error == 0 && !sync_dir(parts_dir_)) {
        error = errno;
    }
    if (error != 0) {
        throw_file_error(error, "cannot write", path);
    }
}

std::string NodeFiles::assemble(const std::vector<std::filesystem::path> &sources,
                                std::uint64_t &size) const {
    std::string file = random_hex(name_bytes);
    const auto target = object_path(file);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw_file_error(errno, "cannot create", target);
    }
    std::vector<char> buffer(copy_buffer_bytes);
    // Drops the half-written target and throws. The error arrives by value, so close and unlink
    // cannot change it.
    const auto fail = [&](int error, const std::string &what, const std::filesystem::path &path) {
        ::close(fd);
        ::unlink(target.c_str());
        throw_file_error(error, what, path);
    };
    // Counts the bytes copied: sources of 5 and 3 bytes give 8, and no sources give an empty
    // object of size 0.
    size = 0;
    for (const auto &source : sources) {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            fail(errno, "cannot open", source);
        }
        while (true) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Saved before close, which may overwrite errno; it matters only when n is
                // negative, as 0 is the end of the source.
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
    // From here on `fail` must not be used: it would close the descriptor a second time, and its
    // number may by then belong to another thread's file.
    if (::close(fd) != 0 || !sync_dir(objects_dir_)) {
        const int error = errno;
        ::unlink(target.c_str());
        throw_file_error(error, "cannot write", target);
    }
    return file;
}

void NodeFiles::remove_object(const std::string &file) const {
    remove_quietly(object_path(file));
}

void NodeFiles::remove_part(const std::string &file) const {
    remove_quietly(part_path(file));
}

FileCheck NodeFiles::check_object(const std::string &file, std::int64_t size, int &error) const {
    return check_file(object_path(file), size, error);
}

FileCheck NodeFiles::check_part(const std::string &file, std::int64_t size, int &error) const {
    return check_file(part_path(file), size, error);
}

// Must not overlap with writing: a part or object whose record has not yet been made is missing
// from the sets and would be cleared as an orphan.
void NodeFiles::sweep(const std::set<std::string> &objects, const std::set<std::string> &parts,
                      bool keep, const LogSink &log) const {
    const auto aside = dir_ / ("unrecorded-" + std::to_string(now_seconds()));
    for (const auto &[folder, named] :
         {std::pair{objects_dir_, &objects}, std::pair{parts_dir_, &parts}}) {
        for (const auto &item : std::filesystem::directory_iterator(folder)) {
            if (named->count(item.path().filename().string()) != 0) {
                continue;
            }
            if (keep) {
                // Made only when there is a file to move, so its existence afterwards tells
                // whether to log.
                ensure_private_dir(aside / folder.filename());
                std::filesystem::rename(item.path(),
                                        aside / folder.filename() / item.path().filename());
            } else {
                remove_quietly(item.path());
            }
        }
    }
    if (keep && std::filesystem::exists(aside)) {
        log("warning: " + dir_.string() + ": the files of the lost records were moved to " +
            aside.string());
    }
}

}  // namespace wendrake::service

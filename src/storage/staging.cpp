/*
 * Measures, reads, creates and removes local files by path through POSIX calls. Each function that
 * needs the contents opens the file for itself and nothing is remembered between calls, so a file
 * may change from one call to the next. Failures come back as false or nullopt with a text made
 * from the action, the path and the errno code; file_state alone gives no text.
 */
#include "storage/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/descriptor.h"

namespace staging {
namespace {

std::string describe(const char *what, const std::string &path, int code) {
    return std::string(what) + " " + path + ": " + std::strerror(code);
}

// Reads until `length` bytes are in or the file ends; the count read, or -1.
ssize_t read_up_to(int fd, char *into, std::size_t length) {
    // One read may deliver less than asked, so `done` counts what is in and each further read
    // continues behind it. With 6 bytes left and a `length` of 10, the first read may give 6, the
    // next gives 0, and the result is 6.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, into + done, length - done);
        // A signal interrupted the read before any byte arrived; trying again loses nothing.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

std::optional<std::int64_t> file_size(const std::string &path, std::string &error) {
    // Non-blocking, so that a FIFO picked by mistake does not hang the window.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) {
        error = describe("cannot open", path, errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = describe("cannot take the size of", path, errno);
        return std::nullopt;
    }
    // A directory can also be opened read-only, so the open alone does not prove that there is a
    // file to upload; the type is taken from the same descriptor as the size.
    if (!S_ISREG(info.st_mode)) {
        error = "cannot take the size of " + path + ": not a regular file";
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_size);
}

// Works by path without opening, so it needs no read permission on the file, and it follows
// symbolic links to their target.
std::optional<FileState> file_state(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
    // Device and inode tell which file it is; size and times tell whether it changed. The times
    // are joined into one count of nanoseconds: 2 s and 5 ns give 2000000005. The change time also
    // moves when a program sets the modification time back.
    return FileState{static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNanosecondsPerSecond +
                         info.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(info.st_ctim.tv_sec) * kNanosecondsPerSecond +
                         info.st_ctim.tv_nsec};
}

// Reaching the end of the file is no failure: offset 8 and length 5 in a file of 10 bytes give
// true and 2 bytes, and an offset past the end gives true and none. A caller that needs the full
// length must compare the size of `bytes`.
bool read_range(const std::string &path, std::int64_t offset, std::size_t length,
                std::string &bytes, std::string &error) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        error = describe("cannot open", path, errno);
        return false;
    }
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        error = describe("cannot seek in", path, errno);
        return false;
    }
    bytes.resize(length);
    const ssize_t n = read_up_to(file.get(), bytes.data(), length);
    if (n < 0) {
        error = describe("cannot read", path, errno);
        bytes.clear();
        return false;
    }
    bytes.resize(static_cast<std::size_t>(n));
    return true;
}

bool read_file(const std::string &path, std::string &bytes, std::string &error) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // When the open failed, fstat is not called, so errno still holds the reason of the open.
    if (!file.is_open() || ::fstat(file.get(), &info) != 0) {
        error = describe("cannot open", path, errno);
        return false;
    }
    // The size seen now bounds the read: bytes appended later are left out, and if the file
    // shrinks the resize below cuts the result to what was read.
    bytes.resize(static_cast<std::size_t>(info.st_size));
    const ssize_t n = read_up_to(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
        error = describe("cannot read", path, errno);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(n));
    return true;
}

std::optional<std::int64_t> write_new_file(const std::string &path, std::string_view bytes,
                                           std::string &error) {
    // O_EXCL: an existing file of this name (or a symbolic link) makes the open fail instead of
    // being truncated, so nothing of the user's is ever overwritten or later removed.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.is_open()) {
        error = describe("cannot create", path, errno);
        return std::nullopt;
    }
    struct stat info {};
    bool written = write_all(file.get(), bytes) && ::fstat(file.get(), &info) == 0;
    // Saved before the close, which may set errno itself and hide why the write failed.
    int code = errno;
    // The close runs in either case and counts towards success, since some file systems report a
    // write error only then. Its code is taken only if nothing failed earlier, so the first cause
    // is the one reported.
    if (!file.close() && written) {
        written = false;
        code = errno;
    }
    if (!written) {
        // From here on the file is one this call created, as the exclusive open succeeded, so a
        // partial file can be removed.
        error = describe("cannot write", path, code);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_size);
}

// A file that is already gone counts as a failure, so a second removal of the same path returns
// false.
bool remove_file(const std::string &path, std::string &error) {
    if (::unlink(path.c_str()) != 0) {
        error = describe("cannot remove", path, errno);
        return false;
    }
    return true;
}

}  // namespace staging

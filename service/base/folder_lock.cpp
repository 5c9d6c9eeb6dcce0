/*
 * Opens the lock file, tries the flock, and only then replaces the file's content with this
 * process's pid. The descriptor carries the lock, so it stays open until the destructor closes it.
 * The file itself is left in place: a pid in it does not mean that the folder is in use, only the
 * flock does.
 */
#include "service/base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "service/base/private_files.h"

namespace wendrake::service {
namespace {

// The pid the holder wrote, when the file holds one; the file is outside input, so anything but
// a plain number is not shown.
std::string holder_pid(int fd) {
    char text[24] = {};
    const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
    std::string pid(text, size > 0 ? static_cast<std::size_t>(size) : 0);
    while (!pid.empty() && pid.back() == '\n') {
        pid.pop_back();
    }
    const bool number = !pid.empty() && pid.size() <= 10 &&
                        pid.find_first_not_of("0123456789") == std::string::npos;
    return number ? pid : "";
}

}  // namespace

FolderLock::FolderLock(const std::filesystem::path &dir) {
    const auto file = dir / file_name;
    // There is no O_TRUNC, since at this point the file may still hold another holder's pid.
    // O_CLOEXEC keeps a program started through exec from inheriting the descriptor and with it
    // the lock.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved before holder_pid and close, which can change errno. The destructor does not run
        // when a constructor throws, so the descriptor is closed here.
        const int error = errno;
        const std::string pid = error == EWOULDBLOCK ? holder_pid(fd_) : "";
        ::close(fd_);
        fd_ = -1;
        if (error != EWOULDBLOCK) {
            throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
        }
        throw std::runtime_error("the data folder " + dir.string() + " is in use by " +
                                 (pid.empty() ? "another process" : "process " + pid) +
                                 " (another wendrake-storage-service?); stop it first or " +
                                 "choose another --data");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter pid would leave old digits behind: 99 written over 12345 would
    // read as 99 and then 45 on a second line.
    if (::ftruncate(fd_, 0) != 0 || !write_all(fd_, pid.data(), pid.size())) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace wendrake::service

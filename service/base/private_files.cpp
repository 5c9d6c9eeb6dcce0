/*
 * Creates folders and replaces or reads whole files, reporting failures as exceptions, while the
 * two helpers write_all and sync_dir return false and leave the reason in errno. The atomic write
 * builds on both: fill a temporary file, sync it, rename it over the target, then sync the folder.
 */
#include "service/base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace wendrake::service {
namespace {

[[noreturn]] void throw_system_error(int error, const std::string &what,
                                     const std::filesystem::path &path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

void ensure_private_dir(const std::filesystem::path &dir) {
    if (std::filesystem::is_directory(dir)) {
        return;
    }
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path());
    }
    // EEXIST is let through because another process may create the folder between the check above
    // and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw_system_error(errno, "cannot create the folder", dir);
    }
}

bool write_all(int fd, const char *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take only part of the data; the next round goes on from there.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void write_file_atomic(const std::filesystem::path &file, std::string_view content, mode_t mode) {
    std::string name = ".";
    name += file.filename().string();
    name += ".XXXXXX";
    // The temporary file sits beside the target because rename cannot cross file systems. For a
    // file named a.txt the pattern is .a.txt.XXXXXX, and mkstemp fills in the last six characters
    // in place.
    std::string temp = (file.parent_path() / name).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throw_system_error(errno, "cannot create a temporary file beside", file);
    }
    if (::fchmod(fd, mode) != 0 || !write_all(fd, content.data(), content.size())) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw_system_error(error, "cannot write", file);
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_error = errno;
    // The order matters: close runs whatever fsync gave, and the rename happens only once the
    // content is synced, so the name never points at unsynced data. When only sync_dir fails, the
    // target already has the new content although this throws.
    if (::close(fd) != 0 || !synced || ::rename(temp.c_str(), file.c_str()) != 0 ||
        !sync_dir(file.parent_path())) {
        const int error = synced ? errno : sync_error;
        ::unlink(temp.c_str());
        throw_system_error(error, "cannot write", file);
    }
}

bool sync_dir(const std::filesystem::path &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // Kept because close may change errno, which the caller reads after a false.
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

std::string read_file(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::ostringstream content;
    // An empty file inserts nothing and sets failbit on the string stream; the result is then
    // still an empty string.
    content << in.rdbuf();
    return content.str();
}

}  // namespace wendrake::service

/*
 * Finds the folder for the journals, makes it private, and changes files in it so that the change
 * outlasts a crash. state_dir only works out a path; make_private_dir creates a folder and then
 * inspects what is really there. replace_file and remove_synced both finish through sync_parent,
 * since a new or removed name lasts only once its folder is synced.
 */
#include "transfer/private_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/descriptor.h"

namespace transfer {
namespace {

// Reads errno, so call it straight after the failed call, before a clean-up such as unlink can
// overwrite it.
std::string reason(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// One folder below the variable, or nothing when the variable is unset or not an absolute path.
std::optional<std::string> below(const char *value) {
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::string(value) + "/wendrake";
}

}  // namespace

std::optional<std::string> state_dir(const Environment &environment, std::string &error) {
    if (std::optional<std::string> dir = below(environment("XDG_STATE_HOME"))) {
        return dir;
    }
    const char *home = environment("HOME");
    if (home == nullptr || home[0] != '/') {
        error = "neither XDG_STATE_HOME nor HOME is set: there is no place for the journal";
        return std::nullopt;
    }
    return std::string(home) + "/.local/state/wendrake";
}

bool make_private_dir(const std::string &dir, std::string &error) {
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), code);
    if (code) {
        error = "cannot make the folder " + dir + ": " + code.message();
        return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = reason("cannot make the folder", dir);
        return false;
    }
    struct stat status {};
    // lstat does not follow a link, so a link to a folder fails S_ISDIR below.
    if (::lstat(dir.c_str(), &status) != 0) {
        error = reason("cannot read the folder", dir);
        return false;
    }
    // Mode 0750 & 077 leaves 050, so it is refused; 0700 leaves 0.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        error = "the folder " + dir + " is not private to this user (a folder of mode 0700)";
        return false;
    }
    return true;
}

bool replace_file(const std::string &path, const std::string &text, std::string &error) {
    // A name of its own for each writer, so that two runs never write into one another's file.
    std::string fresh = path + ".new.XXXXXX";
    {
        const Descriptor file(::mkostemp(fresh.data(), O_CLOEXEC));
        if (file.get() < 0) {
            error = reason("cannot write", fresh);
            return false;
        }
        // Synced before the rename; otherwise a crash could leave `path` naming a file whose bytes
        // never reached the disk.
        if (!write_all(file.get(), text) || ::fsync(file.get()) != 0) {
            error = reason("cannot write", fresh);
            ::unlink(fresh.c_str());
            return false;
        }
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        error = reason("cannot write", path);
        ::unlink(fresh.c_str());
        return false;
    }
    // When only this fails, the new text is already in place under `path`, though the result is
    // false.
    return sync_parent(path, error);
}

bool remove_synced(const std::string &path, std::string &error) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = reason("cannot remove", path);
        return false;
    }
    // Synced even when the file was already gone, as an earlier removal may not have reached the
    // disk.
    return sync_parent(path, error);
}

bool sync_parent(const std::string &path, std::string &error) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
        error = reason("cannot sync the folder", dir);
        return false;
    }
    return true;
}

}  // namespace transfer

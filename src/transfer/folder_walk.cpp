/*
 * Lists the files of a folder tree and gives each its upload key. folder_key_prefix settles the
 * text that keys begin with, and walk_folder joins it with each file's path below the root. The
 * walk is a loop over a stack of relative folder paths: each folder is opened, its entries are
 * examined and sorted, and its subfolders go on the stack. A folder or entry that cannot be read
 * adds a note and the walk goes on.
 */
#include "transfer/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/descriptor.h"

namespace transfer {
namespace {

// Closing the stream also closes the descriptor it was made from.
struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// An empty head adds no slash, so entries at the top and keys without a prefix do not begin with
// "/".
std::string joined(const std::string &head, const std::string &tail) {
    return head.empty() ? tail : head + "/" + tail;
}

}  // namespace

std::optional<std::string> folder_key_prefix(const std::string &dir,
                                             const std::optional<std::string> &as,
                                             std::string &error) {
    // "backup//" becomes "backup", while "/" becomes an empty prefix, which is valid: keys are
    // then just the paths below the folder.
    if (as) {
        std::string prefix = *as;
        while (!prefix.empty() && prefix.back() == '/') {
            prefix.pop_back();
        }
        return prefix;
    }
    std::error_code code;
    // Normalizing lets "." work: in /home/u it becomes "/home/u/". That trailing slash means an
    // empty filename, so the parent step below yields "/home/u" and the name "u". For "/" the name
    // stays empty and the call fails.
    std::filesystem::path absolute = std::filesystem::absolute(dir, code).lexically_normal();
    if (!absolute.has_filename()) {
        absolute = absolute.parent_path();
    }
    std::string name = absolute.filename().string();
    if (code || name.empty()) {
        error = dir + ": the folder has no name to put its files under: give one with --as";
        return std::nullopt;
    }
    return name;
}

FolderContent walk_folder(const std::string &dir, const std::string &key_prefix) {
    FolderContent content;
    std::string root = dir;
    // Stops at one character, so that "/" survives; in_root then adds no second slash to it.
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    const auto in_root = [&root](const std::string &relative) {
        return root.back() == '/' ? root + relative : root + "/" + relative;
    };
    // Paths below `root` of the folders still to read; the top is read next.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string below = std::move(pending.back());
        pending.pop_back();
        const std::string folder = below.empty() ? root : in_root(below);
        // A folder below, replaced by a link since it was listed, is not entered; the top one
        // is the user's own choice and may be a link to a folder.
        Descriptor opened(::open(
            folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (below.empty() ? 0 : O_NOFOLLOW)));
        // fdopendir takes the descriptor over only when it succeeds. After a failure `opened`
        // still owns and closes it, and the null listing covers a failed open as well.
        std::unique_ptr<DIR, DirCloser> listing(opened.is_open() ? ::fdopendir(opened.get())
                                                                 : nullptr);
        if (!listing) {
            content.failed.push_back(folder + ": cannot read the folder: " + std::strerror(errno));
            continue;
        }
        // The directory stream owns the descriptor from here on.
        const int folder_fd = opened.release();
        std::vector<std::pair<std::string, mode_t>> entries;
        while (const dirent *entry = ::readdir(listing.get())) {
            // Copied, because the next readdir may overwrite the entry.
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat status {};
            // Looked up relative to the open folder, so the entry belongs to the folder being
            // listed even if its path is renamed meanwhile. Without the flag a link would report
            // its target's type and never reach the link branch below.
            if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                // Saved first, since building the message may change errno.
                const int error = errno;
                std::string failure = folder;
                failure.append("/").append(name).append(": ").append(std::strerror(error));
                content.failed.push_back(std::move(failure));
                continue;
            }
            entries.emplace_back(name, status.st_mode);
        }
        // Names are unique within a folder, so they alone decide the order, compared by bytes: "B"
        // comes before "a", and "a10" before "a2".
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> subfolders;
        for (const auto &[name, mode] : entries) {
            const std::string relative = joined(below, name);
            const std::string path = in_root(relative);
            if (S_ISREG(mode)) {
                // For the folder "pics/" and the prefix "old", the relative path "a/x.txt" gives
                // the path "pics/a/x.txt" and the key "old/a/x.txt".
                content.files.push_back({path, joined(key_prefix, relative)});
            } else if (S_ISDIR(mode)) {
                subfolders.push_back(relative);
            } else if (S_ISLNK(mode)) {
                content.skipped.push_back(path + ": a symbolic link, not followed: skipped");
            } else {
                content.skipped.push_back(path + ": not a regular file: skipped");
            }
        }
        // Reversed, so that the first folder by name is read first.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    return content;
}

}  // namespace transfer

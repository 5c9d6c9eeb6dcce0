#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The file work of an upload: the size and byte ranges of the source file, and the staging file
// of one chunk. Each function that fails says why in `error`, naming the file ("cannot open
// <path>: <reason>") and touches nothing else.
namespace staging {

// What tells a file from itself changed: which file the path names, its size and the times of
// its last change.
struct FileState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileState &other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_ns == other.modified_ns && changed_ns == other.changed_ns;
    }
    bool operator!=(const FileState &other) const { return !(*this == other); }
};

// The state of the file at `path` now, or nothing when it cannot be had.
std::optional<FileState> file_state(const std::string &path);

// The size of the regular file at `path`, opened for reading.
std::optional<std::int64_t> file_size(const std::string &path, std::string &error);

// Reads up to `length` bytes from `offset` into `bytes`, which ends up holding what was read:
// fewer bytes, or none, when the file has become shorter. `bytes` keeps its capacity, so one
// buffer serves every chunk.
bool read_range(const std::string &path, std::int64_t offset, std::size_t length,
                std::string &bytes, std::string &error);

// The whole content of the file at `path`; the file is closed again before this returns.
bool read_file(const std::string &path, std::string &bytes, std::string &error);

// Creates `path` exclusively, writes `bytes` into it and closes it; gives the size the file then
// has. A file or directory of that name that already exists is never opened, changed or removed.
// When writing fails, the file made here is removed again.
std::optional<std::int64_t> write_new_file(const std::string &path, std::string_view bytes,
                                           std::string &error);

bool remove_file(const std::string &path, std::string &error);

}  // namespace staging

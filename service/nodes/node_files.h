#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "service/base/log_sink.h"
#include "service/base/request_error.h"

namespace wendrake::service {

// The answer to a request that found the disk full.
RequestError no_room();

// A failed file operation: 507 when the disk is full, a plain failure otherwise.
[[noreturn]] void throw_file_error(int error, const std::string &what,
                                   const std::filesystem::path &path);

// What a record's file is found to be at start-up. A file that cannot be looked at (EACCES,
// EIO) is not known to be lost, so its record must not be dropped as if it were.
enum class FileCheck { fits, lost, unknown };

// The stored files of one storage node: object contents in objects/ and parts of open uploads
// in parts/, each under a random name that its record holds. Every file is synced, and so is
// its folder, before it is handed back, so the record that names it may commit.
class NodeFiles {
  public:
    explicit NodeFiles(std::filesystem::path dir);

    // Makes the node's folders, moving the files of an older layout aside, and syncs them.
    void prepare(const LogSink &log) const;

    const std::filesystem::path &dir() const { return dir_; }
    std::filesystem::path object_path(const std::string &file) const;
    std::filesystem::path part_path(const std::string &file) const;

    // A new part file under a random name, open for writing.
    struct NewFile {
        std::string name;
        std::filesystem::path path;
        int fd;
    };
    NewFile create_part() const;
    // Syncs and closes a part file written through `fd`, then its folder; `error` is the error
    // writing it met, if any. Throws when the file is not safely on the disk.
    void seal_part(int fd, int error, const std::filesystem::path &path) const;

    // Joins `sources` into a new object file, synced with its folder; its name and `size`.
    std::string assemble(const std::vector<std::filesystem::path> &sources,
                         std::uint64_t &size) const;

    // For a file no record names any more; a failure only leaves an orphan for the next start.
    void remove_object(const std::string &file) const;
    void remove_part(const std::string &file) const;

    // Whether the file is a regular file of `size` bytes; `error` tells why it was unknown.
    FileCheck check_object(const std::string &file, std::int64_t size, int &error) const;
    FileCheck check_part(const std::string &file, std::int64_t size, int &error) const;

    // Files no record names: written by a request that never committed, so removed; when
    // `keep` (the records were lost), moved to unrecorded-<seconds>/ instead, since they may be
    // all that is left of stored objects.
    void sweep(const std::set<std::string> &objects, const std::set<std::string> &parts, bool keep,
               const LogSink &log) const;

  private:
    const std::filesystem::path dir_;
    const std::filesystem::path objects_dir_;
    const std::filesystem::path parts_dir_;
};

}  // namespace wendrake::service

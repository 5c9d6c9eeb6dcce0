#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor.h"
#include "transfer/journal.h"
#include "transfer/upload_decisions.h"

// The file an upload reads: opened once, its parts read by number from any thread.
namespace transfer {

class UploadProgress;

// The bytes of part `n` (from 1) of a file of `size` bytes.
std::int64_t part_bytes(long long n, std::int64_t size);

class SourceFile {
  public:
    // Opens the regular file at `path`; why not, otherwise. What is not a regular file is refused
    // before it is opened (opening a FIFO for reading waits for a writer, and opening a device
    // may act on it), and the open does not wait for something put in its place in between.
    // Without `follow_link`, a symbolic link in the file's place is refused.
    std::optional<std::string> open(const std::string &path, bool follow_link);

    std::int64_t size() const { return static_cast<std::int64_t>(status_.st_size); }
    std::int64_t mtime_ns() const;

    // Reads part n into `buffer` (at least a part's size); the bytes read, fewer when the file
    // has become shorter. Throws std::runtime_error when the file cannot be read.
    std::string_view read_part(long long n, std::string &buffer) const;

    // Whether the file still has the size and modification time it had when it was opened.
    bool unchanged_since_open() const;

  private:
    Descriptor fd_;
    struct stat status_ {};
};

// Whether the parts that `record` names still hold the bytes sent, read into `buffer` and
// compared with their digests (the MD5, or the SHA-256 of older journals), the progress shown
// and a stop obeyed between parts.
PartsCheck check_recorded_parts(const SourceFile &file, const JournalContent &record,
                                std::string &buffer, const std::atomic<bool> &stop,
                                UploadProgress &progress);

}  // namespace transfer

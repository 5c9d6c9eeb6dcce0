/*
 * Opens the file to upload, reads its parts by number, and tells whether it still matches what was
 * recorded. open fills status_, which size, mtime_ns, the part ranges and unchanged_since_open
 * rely on, so it must succeed before the others are called. After that the object is only read,
 * and threads may read parts at the same time as long as each has its own buffer.
 */
#include "transfer/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "storage/chunk_plan.h"
#include "transfer/file_upload.h"
#include "transfer/part_digest.h"

namespace transfer {
namespace {

std::int64_t mtime_of(const struct stat &status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

}  // namespace

std::int64_t part_bytes(long long n, std::int64_t size) {
    const chunk_plan::ByteRange range = chunk_plan::chunk_range(n, size, chunk_plan::kChunkSize);
    return range.end - range.start;
}

std::optional<std::string> SourceFile::open(const std::string &path, bool follow_link) {
    if (::stat(path.c_str(), &status_) != 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    if (S_ISREG(status_.st_mode)) {
        // O_NONBLOCK makes the open of a FIFO swapped in after the stat return at once instead of
        // waiting for a writer.
        fd_ = Descriptor(::open(
            path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
        // fstat replaces the path's status with that of the opened file, so the type checks below
        // and size() speak of what will be read.
        if (!fd_.is_open() || ::fstat(fd_.get(), &status_) != 0) {
            return std::string("cannot open: ") + std::strerror(errno);
        }
    }
    if (S_ISDIR(status_.st_mode)) {
        return "is a directory";
    }
    if (!S_ISREG(status_.st_mode)) {
        return "is not a regular file";
    }
    return std::nullopt;
}

std::int64_t SourceFile::mtime_ns() const {
    return mtime_of(status_);
}

std::string_view SourceFile::read_part(long long n, std::string &buffer) const {
    const chunk_plan::ByteRange range = chunk_plan::chunk_range(n, size(), chunk_plan::kChunkSize);
    const std::size_t length = static_cast<std::size_t>(range.end - range.start);
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the shared file position alone; it may return
        // fewer bytes than asked, hence the loop.
        const ssize_t got = ::pread(fd_.get(), buffer.data() + done, length - done,
                                    static_cast<off_t>(range.start) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::runtime_error(std::string("cannot read the file: ") + std::strerror(errno));
        }
        // End of file: the file has shrunk, and the caller sees it from the shorter view.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return {buffer.data(), done};
}

bool SourceFile::unchanged_since_open() const {
    struct stat now {};
    return ::fstat(fd_.get(), &now) == 0 && now.st_size == status_.st_size &&
           mtime_of(now) == mtime_of(status_);
}

PartsCheck check_recorded_parts(const SourceFile &file, const JournalContent &record,
                                std::string &buffer, const std::atomic<bool> &stop,
                                UploadProgress &progress) {
    std::int64_t total = 0;
    for (const auto &part : record.parts) {
        total += part_bytes(part.first, file.size());
    }
    std::int64_t done = 0;
    progress.checking(0, total);
    for (const auto &[n, sent] : record.parts) {
        if (stop) {
            progress.ended();
            return PartsCheck::stopped;
        }
        const std::string_view bytes = file.read_part(n, buffer);
        // A shortened part hashes differently and so counts as changed too. An empty md5 marks a
        // record to be compared by its SHA-256.
        if (sent.md5.empty() ? sha256_hex(bytes) != sent.sha256
                             : PartDigest::of(bytes).hex() != sent.md5) {
            progress.ended();
            return PartsCheck::changed;
        }
        done += part_bytes(n, file.size());
        progress.checking(done, total);
    }
    progress.ended();
    return PartsCheck::same;
}

}  // namespace transfer

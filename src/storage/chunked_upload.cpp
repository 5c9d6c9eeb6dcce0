#include "storage/chunked_upload.h"

#include <exception>
#include <utility>

#include "core/diag.h"
#include "net/json_diag.h"
#include "storage/chunk_plan.h"
#include "storage/staging.h"

ChunkedUpload::ChunkedUpload(std::string path, std::string name, std::string file_name)
    : path(std::move(path)), name(std::move(name)), file_name_(std::move(file_name)) {}

bool ChunkedUpload::main(UploadView &view) {
    std::string error;
    const std::optional<std::int64_t> file_size = staging::file_size(path, error);
    if (!file_size) {
        diag::line(error);
        return false;
    }
    size = *file_size;
    totalchunk = chunk_plan::chunk_count(size, CHUNK_SIZE);

    std::optional<UploadId> id = create_upload(name, ext);
    if (!id) {
        return false;
    }
    upload_id = std::move(*id);
    diag::line(upload_id);

    const std::optional<std::vector<PartRecord>> parts = chunk_upload(view);
    if (!parts) {
        diag::line("finish");
        return false;
    }
    const bool done = finish_mp(name, ext, upload_id, *parts);
    diag::line("finish");
    return done;
}

std::optional<std::vector<PartRecord>> ChunkedUpload::chunk_upload(UploadView &view) {
    std::vector<PartRecord> parts;
    view.phase_started(totalchunk);
    for (std::int64_t n = 1; n <= totalchunk; ++n) {
        std::optional<PartRecord> record = uploading(n);
        view.chunk_done(n);
        // Cancel is looked at before the chunk's own result: a chunk that failed while Cancel
        // was pressed ends the phase as cancelled.
        if (view.cancel_requested()) {
            view.phase_ended(UploadView::PhaseEnd::cancelled, n);
            return std::nullopt;
        }
        if (!record) {
            view.phase_ended(UploadView::PhaseEnd::failed, n);
            return std::nullopt;
        }
        parts.push_back(std::move(*record));
    }
    view.phase_ended(UploadView::PhaseEnd::completed, totalchunk);
    return parts;
}

std::optional<PartRecord> ChunkedUpload::uploading(std::int64_t n) {
    const chunk_plan::ByteRange range = chunk_plan::chunk_range(n, size, CHUNK_SIZE);
    diag::line("from :", range.start);
    diag::line("to :", range.end);

    std::string error;
    if (!holds_read_ahead(n) &&
        !staging::read_range(path, range.start, static_cast<std::size_t>(range.end - range.start),
                             chunk_, error)) {
        read_ahead_chunk_ = 0;
        diag::line(error);
        return std::nullopt;
    }
    read_ahead_chunk_ = 0;
    const std::string staging_file = chunk_plan::staging_path(n, file_name_);
    const std::optional<std::int64_t> staged = staging::write_new_file(staging_file, chunk_, error);
    if (!staged) {
        diag::line(error);
        return std::nullopt;
    }
    diag::line(*staged);

    // The staging file is read back into the chunk's own buffer: one chunk in memory at a time.
    // Once the part's bytes have gone, the buffer takes the next chunk while the reply is awaited.
    std::optional<Json> etag = put_part(name, upload_id, n, staging_file, chunk_, kPartLimit,
                                        [this, n] { read_ahead(n + 1); });
    // A staging file left behind is only reported: the upload's outcome is the node's answer.
    if (!staging::remove_file(staging_file, error)) {
        diag::line(error);
    }
    if (!etag) {
        return std::nullopt;
    }
    return PartRecord{n, std::move(*etag)};
}

void ChunkedUpload::read_ahead(std::int64_t n) {
    read_ahead_chunk_ = 0;
    if (n > totalchunk) {
        return;
    }
    const chunk_plan::ByteRange range = chunk_plan::chunk_range(n, size, CHUNK_SIZE);
    // Taken before the read, so that a change while it runs shows too. A read that fails says
    // nothing: the chunk's own turn reads again and reports it.
    const std::optional<staging::FileState> state = staging::file_state(path);
    std::string error;
    try {
        if (state &&
            staging::read_range(path, range.start,
                                static_cast<std::size_t>(range.end - range.start), chunk_, error)) {
            read_ahead_chunk_ = n;
            read_ahead_state_ = *state;
        }
    } catch (const std::exception &) {
        // Runs inside the exchange, which must not see an exception; the chunk reads at its turn.
    }
}

bool ChunkedUpload::holds_read_ahead(std::int64_t n) const {
    if (read_ahead_chunk_ != n) {
        return false;
    }
    const std::optional<staging::FileState> state = staging::file_state(path);
    return state && *state == read_ahead_state_;
}

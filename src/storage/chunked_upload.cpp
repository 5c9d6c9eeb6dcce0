#include "storage/chunked_upload.h"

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
    if (!staging::read_range(path, range.start, static_cast<std::size_t>(range.end - range.start),
                             chunk_, error)) {
        diag::line(error);
        return std::nullopt;
    }
    const std::string staging_file = chunk_plan::staging_path(n, file_name_);
    const std::optional<std::int64_t> staged = staging::write_new_file(staging_file, chunk_, error);
    if (!staged) {
        diag::line(error);
        return std::nullopt;
    }
    diag::line(*staged);

    // The staging file is read back into the chunk's own buffer: one chunk in memory at a time.
    std::optional<Json> etag = put_part(name, upload_id, n, staging_file, chunk_);
    // A staging file left behind is only reported: the upload's outcome is the node's answer.
    if (!staging::remove_file(staging_file, error)) {
        diag::line(error);
    }
    if (!etag) {
        return std::nullopt;
    }
    return PartRecord{n, std::move(*etag)};
}

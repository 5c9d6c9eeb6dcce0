#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/chunk_plan.h"
#include "storage/node_client.h"
#include "storage/node_requests.h"
#include "storage/staging.h"

// What the chunk phase of an upload shows and asks while it runs: the upload job gives it a
// progress dialog with Cancel and information boxes.
class UploadView {
  public:
    enum class PhaseEnd { completed, cancelled, failed };

    // The chunk phase begins, with `total_chunks` chunks to send (possibly none).
    virtual void phase_started(std::int64_t total_chunks) = 0;
    // Chunk n has been sent or has failed: show n as the progress and let the user act, once.
    virtual void chunk_done(std::int64_t n) = 0;
    // Whether the user asked to cancel by now.
    virtual bool cancel_requested() = 0;
    // The phase ended (`chunk`: the chunk it ended at when cancelled or failed); the progress
    // goes away before the outcome is told.
    virtual void phase_ended(PhaseEnd end, std::int64_t chunk) = 0;

  protected:
    ~UploadView() = default;
};

// One upload of one file to the selected node in chunks of CHUNK_SIZE bytes: create, one part per
// chunk through a staging file in the working directory, completion. Plain code; what the user
// sees goes through an UploadView.
class ChunkedUpload {
  public:
    // `name` is the base name as the node gets it (UTF-8); `path` and `file_name` are the path and
    // the base name as the file system takes them.
    ChunkedUpload(std::string path, std::string name, std::string file_name);

    // The whole job: create, the chunks, completion. true when the node completed the upload.
    bool main(UploadView &view);
    // The chunk phase: the part list, or nothing when it was cancelled or a chunk failed.
    std::optional<std::vector<PartRecord>> chunk_upload(UploadView &view);
    // Chunk n, read, staged and sent: its part record, or nothing.
    std::optional<PartRecord> uploading(std::int64_t n);

    std::string path;  // as the file system takes it
    std::int64_t size = 0;
    static constexpr std::int64_t CHUNK_SIZE = chunk_plan::kChunkSize;
    std::int64_t totalchunk = 0;
    std::string name;  // UTF-8, as the node gets it
    std::string ext = std::string(node_requests::kContentType);
    UploadId upload_id = "";

  private:
    // Reads chunk n from the file into chunk_ ahead of its turn, while the node takes in the part
    // before it: the file's reading then overlaps the node's work instead of adding to each chunk.
    void read_ahead(std::int64_t n);
    // Whether chunk_ holds chunk n as read ahead, from the file as it still is.
    bool holds_read_ahead(std::int64_t n) const;

    std::string file_name_;  // `name` as the file system takes it, for the staging files
    std::string chunk_;      // the one chunk in memory, reused for every chunk and its staging file
    std::int64_t read_ahead_chunk_ = 0;    // the chunk chunk_ holds from a read ahead, or 0
    staging::FileState read_ahead_state_;  // the file as it was when that read began
};

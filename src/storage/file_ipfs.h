#pragma once

#include <QProgressDialog>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/node_client.h"

class QWidget;

// One upload of one file: made for every chosen file and dropped when the upload has ended.
class FileIPfs {
  public:
    FileIPfs(QWidget *main_window, const QString &chosen_path);

    // The whole job: create, the chunks, completion. true when the node completed the upload.
    bool main();
    // The chunk phase under the progress dialog: the part list, or nothing when it was
    // cancelled or a chunk failed.
    std::optional<std::vector<PartRecord>> chunk_upload();
    // Chunk n, read, staged and sent: its part record, or nothing.
    std::optional<PartRecord> uploading(std::int64_t n);

    std::string path;  // as the file system takes it
    std::int64_t size = 0;
    static constexpr std::int64_t CHUNK_SIZE = 4194304;
    std::int64_t totalchunk = 0;
    std::string name;  // UTF-8, as the node gets it
    std::string ext = "NoneType";
    UploadId upload_id = "";
    std::unique_ptr<QProgressDialog> progressDialog;

  private:
    std::optional<std::vector<PartRecord>> end_phase(const QString &message);

    std::string file_name_;  // `name` as the file system takes it, for the staging files
    QWidget *main_window_;
    std::string chunk_;  // the one chunk in memory, reused for every chunk and its staging file
};

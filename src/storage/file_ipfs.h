#pragma once

#include <QProgressDialog>
#include <QString>

#include <cstdint>
#include <memory>

#include "storage/chunked_upload.h"

class QWidget;

// One upload of one file: made for every chosen file and dropped when the upload has ended. The
// upload itself (its fields, the create, chunk and completion steps) is ChunkedUpload's; this is
// what the user sees of it: the progress dialog with Cancel and the chunk phase's boxes.
class FileIPfs : public ChunkedUpload, public UploadView {
  public:
    FileIPfs(QWidget *main_window, const QString &chosen_path);

    // The whole job under this job's dialog and boxes.
    bool main() { return ChunkedUpload::main(*this); }

    std::unique_ptr<QProgressDialog> progressDialog;

  private:
    void phase_started(std::int64_t total_chunks) override;
    void chunk_done(std::int64_t n) override;
    bool cancel_requested() override;
    void phase_ended(PhaseEnd end, std::int64_t chunk) override;

    QWidget *main_window_;
};

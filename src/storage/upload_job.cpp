#include "storage/upload_job.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/diag.h"
#include "net/json_diag.h"
#include "storage/chunk_plan.h"
#include "storage/file_ipfs.h"
#include "storage/node_client.h"
#include "storage/staging.h"

namespace {

void show_info(const QString &text) {
    QMessageBox::information(nullptr, "Info", text);
}

}  // namespace

FileIPfs::FileIPfs(QWidget *main_window, const QString &chosen_path)
    : path(QFile::encodeName(chosen_path).toStdString()),
      name(chosen_path.section('/', -1).toStdString()),
      file_name_(QFile::encodeName(chosen_path.section('/', -1)).toStdString()),
      main_window_(main_window) {}

bool FileIPfs::main() {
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

    const std::optional<std::vector<PartRecord>> parts = chunk_upload();
    if (!parts) {
        diag::line("finish");
        return false;
    }
    const bool done = finish_mp(name, ext, upload_id, *parts);
    diag::line("finish");
    return done;
}

std::optional<std::vector<PartRecord>> FileIPfs::chunk_upload() {
    std::vector<PartRecord> parts;
    progressDialog = std::make_unique<QProgressDialog>(QString(), QString(), 0, 0, main_window_);
    progressDialog->setWindowModality(Qt::WindowModal);
    progressDialog->setWindowTitle("UPLOAD");
    progressDialog->setLabelText("Processing...");
    progressDialog->setCancelButtonText("Cancel");
    progressDialog->setMinimumDuration(5);
    progressDialog->setModal(true);
    progressDialog->setRange(0, static_cast<int>(totalchunk));
    progressDialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    progressDialog->show();

    for (std::int64_t n = 1; n <= totalchunk; ++n) {
        std::optional<PartRecord> record = uploading(n);
        progressDialog->setValue(static_cast<int>(n));
        // The only moment a Cancel press (or a repaint) gets through: between chunks.
        QCoreApplication::processEvents();
        if (progressDialog->wasCanceled()) {
            return end_phase("Upload Canceled");
        }
        if (!record) {
            return end_phase("Upload failed at chunk : " + QString::number(n));
        }
        parts.push_back(std::move(*record));
    }
    progressDialog->close();
    show_info("UPLOAD success");
    return parts;
}

std::optional<std::vector<PartRecord>> FileIPfs::end_phase(const QString &message) {
    progressDialog->close();
    show_info(message);
    return std::nullopt;
}

std::optional<PartRecord> FileIPfs::uploading(std::int64_t n) {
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

void choose_file(QWidget *main_window) {
    const QString path = QFileDialog::getOpenFileName(nullptr, "ChooseFile", "", "All files(*.*)");
    if (path.isEmpty()) {
        return;
    }
    diag::line(path.toStdString());
    FileIPfs job(main_window, path);
    bool success = false;
    try {
        success = job.main();
    } catch (const std::exception &error) {
        // Nothing of an upload may end the program, not even running out of memory.
        diag::line("upload stopped:", error.what());
        if (job.progressDialog) {
            job.progressDialog->close();
        }
    }
    show_info(success ? "Upload success" : "Upload Failed");
}

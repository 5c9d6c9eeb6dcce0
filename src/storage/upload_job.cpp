/*
 * Runs one upload from the window: choose_file gets a path, upload_file builds a job for it, runs
 * main() and reports the result. The job's other methods turn an upload phase into a progress
 * dialog and a closing message. They share progressDialog, which phase_started creates and the
 * others use without a check, so it has to run before them.
 */
#include "storage/upload_job.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>

#include "core/diag.h"
#include "storage/file_ipfs.h"

namespace {

// Blocks until the user dismisses the box, so phase_ended and upload_file go no further before
// that.
void show_info(const QString &text) {
    QMessageBox::information(nullptr, "Info", text);
}

}  // namespace

// The path and the last name are passed in the file system's encoding; the middle argument is that
// same name as UTF-8. section('/', -1) keeps what follows the last slash: "/data/a.bin" gives
// "a.bin".
FileIPfs::FileIPfs(QWidget *main_window, const QString &chosen_path)
    : ChunkedUpload(QFile::encodeName(chosen_path).toStdString(),
                    chosen_path.section('/', -1).toStdString(),
                    QFile::encodeName(chosen_path.section('/', -1)).toStdString()),
      main_window_(main_window) {}

void FileIPfs::phase_started(std::int64_t total_chunks) {
    progressDialog = std::make_unique<QProgressDialog>(QString(), QString(), 0, 0, main_window_);
    progressDialog->setWindowModality(Qt::WindowModal);
    progressDialog->setWindowTitle("UPLOAD");
    progressDialog->setLabelText("Processing...");
    // The null cancel text given to the constructor makes no button; this call adds it.
    progressDialog->setCancelButtonText("Cancel");
    // In milliseconds, so the dialog is not held back for a slow upload to prove itself.
    progressDialog->setMinimumDuration(5);
    progressDialog->setModal(true);
    progressDialog->setRange(0, static_cast<int>(total_chunks));
    progressDialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // A screen reader says what the bar counts; the dialog's label does not name it.
    progressDialog->findChild<QProgressBar *>()->setAccessibleName("Upload progress");
    progressDialog->show();
}

void FileIPfs::chunk_done(std::int64_t n) {
    progressDialog->setValue(static_cast<int>(n));
    // The only moment a Cancel press (or a repaint) gets through: between chunks.
    QCoreApplication::processEvents();
}

bool FileIPfs::cancel_requested() {
    return progressDialog->wasCanceled();
}

void FileIPfs::phase_ended(PhaseEnd end, std::int64_t chunk) {
    progressDialog->close();
    switch (end) {
        case PhaseEnd::completed:
            show_info("UPLOAD success");
            break;
        case PhaseEnd::cancelled:
            show_info("Upload Canceled");
            break;
        case PhaseEnd::failed:
            show_info("Upload failed at chunk : " + QString::number(chunk));
            break;
    }
}

void choose_file(QWidget *main_window) {
    const QString path = QFileDialog::getOpenFileName(nullptr, "ChooseFile", "", "All files(*.*)");
    if (path.isEmpty()) {
        return;
    }
    upload_file(main_window, path);
}

void upload_file(QWidget *main_window, const QString &path) {
    diag::line(path.toStdString());
    FileIPfs job(main_window, path);
    bool success = false;
    try {
        success = job.main();
    } catch (const std::exception &error) {
        // Nothing of an upload may end the program, not even running out of memory.
        diag::line("upload stopped:", error.what());
        // The exception may come before phase_started, when there is no dialog yet, or after it,
        // when phase_ended may not have closed it.
        if (job.progressDialog) {
            job.progressDialog->close();
        }
    }
    // An exception leaves `success` false, so it ends here as a failure too.
    show_info(success ? "Upload success" : "Upload Failed");
}

#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace testing_support {

// Answers the modal boxes and file dialogs that the code under test opens and waits for, from a
// timer that fires inside their event loops: every QMessageBox is recorded and dismissed with
// its first button; every file dialog is answered with the next queued path (an empty path
// cancels it).
class ModalAnswerer : public QObject {
    Q_OBJECT
  public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool has_parent = false;
        QStringList buttons;
    };
    struct FileDialog {
        QString caption;
        QStringList filters;
        QString directory;
        bool has_parent = false;
    };

    ModalAnswerer();

    void queue_file(const QString &path) { files_.append(path); }
    const QList<Box> &boxes() const { return boxes_; }
    const QList<FileDialog> &file_dialogs() const { return file_dialogs_; }
    QStringList box_texts() const;

    // Runs when a box comes up, before it is answered: lets a test look at the windows then.
    void on_box(std::function<void(const Box &)> hook) { box_hook_ = std::move(hook); }

  private:
    void answer();

    QTimer timer_;
    QStringList files_;
    QList<Box> boxes_;
    QList<FileDialog> file_dialogs_;
    std::function<void(const Box &)> box_hook_;
};

}  // namespace testing_support

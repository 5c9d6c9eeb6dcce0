/*
 * A repeating timer looks through the application's top-level windows and answers the first
 * visible message box or file dialog it meets, so that a blocking call in the code under test
 * returns without a user. What was shown is recorded first, then the reply is given, and queued
 * paths are used up one per dialog, oldest first. Ticks arrive only while an event loop runs.
 */
#include "support/gui/modal_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>

namespace testing_support {

ModalAnswerer::ModalAnswerer() {
    connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::answer);
    timer_.start(10);
}

QStringList ModalAnswerer::box_texts() const {
    QStringList texts;
    for (const Box &box : boxes_) {
        texts << box.text;
    }
    return texts;
}

void ModalAnswerer::answer() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) {
            continue;
        }
        if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            Box seen{
                box->windowTitle(), box->text(), box->icon(), box->parentWidget() != nullptr, {}};
            for (QAbstractButton *button : box->buttons()) {
                seen.buttons << button->text();
            }
            boxes_.append(seen);
            if (box_hook_) {
                box_hook_(seen);
            }
            box->buttons().value(0)->click();
            // One window per tick: the click can close or delete windows, and the list being
            // walked holds plain pointers.
            return;
        }
        if (auto *dialog = qobject_cast<QFileDialog *>(widget)) {
            file_dialogs_.append({dialog->windowTitle(), dialog->nameFilters(),
                                  dialog->directory().path(), dialog->parentWidget() != nullptr});
            const QString path = files_.isEmpty() ? QString() : files_.takeFirst();
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(path);
                // selectFile leaves the file name field alone while that field has the focus, as
                // it has once the dialog is active; accept() reads the field.
                if (auto *name_field = dialog->findChild<QLineEdit *>("fileNameEdit")) {
                    name_field->setText(path);
                }
                // accept() is protected in QFileDialog, so it is called by name through the
                // meta-object.
                QMetaObject::invokeMethod(dialog, "accept");
            }
            return;
        }
    }
}

}  // namespace testing_support

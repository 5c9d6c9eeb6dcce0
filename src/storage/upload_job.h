#pragma once

class QString;
class QWidget;

// The reaction to UPLOAD: asks for a file, uploads it to the selected node in 4 MiB chunks under
// a progress dialog parented to `main_window`, and reports the outcome in information boxes.
void choose_file(QWidget *main_window);

// What UPLOAD does once a file is chosen: uploads the file at `path` as choose_file does.
void upload_file(QWidget *main_window, const QString &path);

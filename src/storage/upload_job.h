#pragma once

class QWidget;

// The reaction to UPLOAD: asks for a file, uploads it to the selected node in 4 MiB chunks under
// a progress dialog parented to `main_window`, and reports the outcome in information boxes.
void choose_file(QWidget *main_window);

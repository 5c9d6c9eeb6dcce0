#pragma once

#include <QMainWindow>

#include "account/login_window.h"
#include "mainwindow/main_window.h"

// The two top-level windows of a run with their UI objects, created in this order (the main
// window's UI object, the main window, the login window, its UI object) and living as long as
// the run.
struct ClientWindows {
    Ui_MainWindow main_ui;
    QMainWindow main_window;
    QMainWindow login_window;
    Ui_LoginWindow login_ui;
};

// Builds the login window's widgets and connects the reactions, each delivered synchronously: an
// accepted login builds and shows the main window, a node selection rebuilds its file tree, and
// UPLOAD, or a file dropped onto the main window, runs an upload job under it. Nothing is shown
// yet.
void wire_windows(ClientWindows &windows);

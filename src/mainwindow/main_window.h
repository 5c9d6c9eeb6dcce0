#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>

class QListView;
class QMainWindow;
class QModelIndex;
class QPushButton;
class QTreeWidget;
class QWidget;

// Fills the main window once a login is accepted: the account's nodes, the selected node's file
// tree and UPLOAD. Local files dropped onto the window are uploaded one after another, each as
// UPLOAD uploads a chosen file.
class Ui_MainWindow : public QObject {
    Q_OBJECT
  public:
    QStringList q_list;
    QWidget *centralwidget = nullptr;
    QListView *listView = nullptr;
    QTreeWidget *tree = nullptr;
    QPushButton *pushButton_2 = nullptr;

    // Builds the window's content, fetching the node list on the way; false when the node list
    // cannot be had, in which case nothing of the attempt is left in the window.
    bool setupUi(QMainWindow *Wendrake);
    void retranslateUi(QMainWindow *Wendrake);

    // The reaction to loginSucceeded: builds and shows the main window, then closes the login
    // window; or reports "Login failed" and leaves the login window open.
    void login_succeeded(QMainWindow *main_window, QMainWindow *login_window);

  public slots:
    void clicked(const QModelIndex &index);

  private:
    void bind_keys(QMainWindow *Wendrake);
    void accept_drops(QMainWindow *Wendrake);
    void dropped(const QList<QUrl> &urls);
    // Runs `job` (an upload, or a dropped file's refusal) with further drops refused meanwhile.
    void run_job(const std::function<void()> &job);

    bool job_running_ = false;

  signals:
    void nodeSelected(const QString &address);
    void uploadRequested();
    // Raised for each dropped file, in order, once the drop has ended; the reaction uploads it.
    void fileDropped(const QString &path);
};

#pragma once

#include <QObject>
#include <QStringList>

class QListView;
class QMainWindow;
class QModelIndex;
class QPushButton;
class QTreeWidget;
class QWidget;

// Fills the main window once a login is accepted: the account's nodes, the selected node's file
// tree and UPLOAD.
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

  signals:
    void nodeSelected(const QString &address);
    void uploadRequested();
};

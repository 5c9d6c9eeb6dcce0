#pragma once

#include <QObject>

class QLabel;
class QLineEdit;
class QMainWindow;
class QMenuBar;
class QPushButton;
class QStatusBar;
class QWidget;

// Fills the login window: mail and password fields, Login and Register.
class Ui_LoginWindow : public QObject {
    Q_OBJECT
  public:
    QWidget *centralwidget = nullptr;
    QLabel *label = nullptr;
    QLineEdit *lineEdit = nullptr;
    QLineEdit *lineEdit_2 = nullptr;
    QLabel *label_2 = nullptr;
    QLabel *label_3 = nullptr;
    QPushButton *pushButton = nullptr;
    QPushButton *pushButton_2 = nullptr;
    QMenuBar *menubar = nullptr;
    QStatusBar *statusbar = nullptr;

    void setupUi(QMainWindow *Wendrake);
    void retranslateUi(QMainWindow *Wendrake);

  public slots:
    void do_login();
    void do_register();

  private:
    void bind_keys(QMainWindow *Wendrake);

  signals:
    // Raised after an accepted login has stored its token; connect it directly.
    void loginSucceeded();
};

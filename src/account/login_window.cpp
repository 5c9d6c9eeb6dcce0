/*
 * Builds the login window and carries out its two actions. setupUi creates the widgets, then has
 * retranslateUi set the texts and connect the buttons, and bind_keys add the keyboard handling. A
 * click on the login button passes the fields to post_login; on success the token goes into the
 * shared client state and loginSucceeded is emitted, otherwise a message box appears. The register
 * button only opens the registration page.
 */
#include "account/login_window.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QRect>
#include <QStatusBar>
#include <QString>
#include <QWidget>

#include <string>

#include "account/account_client.h"
#include "account/registration_page.h"
#include "core/client_state.h"
#include "core/keys.h"
#include "net/secret.h"

// Positions are absolute, with no layout behind them, so they hold only because the window size is
// fixed. The widgets are children of the window, and Qt deletes them with it.
void Ui_LoginWindow::setupUi(QMainWindow *Wendrake) {
    Wendrake->setObjectName(QString::fromUtf8("Wendrake"));
    Wendrake->setFixedSize(640, 480);
    Wendrake->setAutoFillBackground(true);
    centralwidget = new QWidget(Wendrake);
    centralwidget->setObjectName(QString::fromUtf8("centralwidget"));
    label = new QLabel(centralwidget);
    label->setGeometry(QRect(270, 30, 100, 50));
    QFont font;
    font.setFamily(QString::fromUtf8("YouYuan"));
    font.setPointSize(25);
    font.setStrikeOut(false);
    font.setKerning(true);
    QFont font1;
    font1.setFamily(QString::fromUtf8("YouYuan"));
    font1.setPointSize(15);
    font1.setStrikeOut(false);
    font1.setKerning(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(QString::fromUtf8("label"));
    lineEdit = new QLineEdit(centralwidget);
    lineEdit->setObjectName(QString::fromUtf8("mail"));
    lineEdit->setGeometry(QRect(310, 110, 200, 21));
    lineEdit_2 = new QLineEdit(centralwidget);
    lineEdit_2->setObjectName(QString::fromUtf8("passwd"));
    lineEdit_2->setGeometry(QRect(310, 150, 200, 21));
    lineEdit_2->setEchoMode(QLineEdit::Password);
    label_2 = new QLabel(centralwidget);
    label_2->setObjectName(QString::fromUtf8("label_2"));
    label_2->setGeometry(QRect(200, 110, 60, 16));
    label_2->setFont(font1);
    label_2->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    label_3 = new QLabel(centralwidget);
    label_3->setObjectName(QString::fromUtf8("label_3"));
    label_3->setGeometry(QRect(200, 150, 81, 20));
    label_3->setFont(font1);
    pushButton = new QPushButton(centralwidget);
    pushButton->setObjectName(QString::fromUtf8("pushButton"));
    pushButton->setGeometry(QRect(190, 220, 113, 32));
    pushButton->setFont(font1);
    pushButton_2 = new QPushButton(centralwidget);
    pushButton_2->setObjectName(QString::fromUtf8("pushButton_2"));
    pushButton_2->setGeometry(QRect(310, 220, 113, 32));
    pushButton_2->setFont(font1);
    Wendrake->setCentralWidget(centralwidget);
    menubar = new QMenuBar(Wendrake);
    menubar->setObjectName(QString::fromUtf8("menubar"));
    menubar->setGeometry(QRect(0, 0, 640, 24));
    Wendrake->setMenuBar(menubar);
    statusbar = new QStatusBar(Wendrake);
    statusbar->setObjectName(QString::fromUtf8("statusbar"));
    Wendrake->setStatusBar(statusbar);
    // The labels name their fields for a screen reader. They stay without "&": a mnemonic would
    // underline a letter of their texts.
    label_2->setBuddy(lineEdit);
    // A buddy link alone ties each label to its field here.
    label_3->setBuddy(lineEdit_2);
    // The menu bar stays empty; Tab never stops on it.
    menubar->setFocusPolicy(Qt::NoFocus);

    // Both calls use the buttons, so they must follow the creation of the widgets.
    retranslateUi(Wendrake);
    bind_keys(Wendrake);

    // This looks only for slots of the window itself named on_<object name>_<signal>. do_login and
    // do_register belong to this object and are connected explicitly in retranslateUi.
    QMetaObject::connectSlotsByName(Wendrake);
}

void Ui_LoginWindow::retranslateUi(QMainWindow *Wendrake) {
    Wendrake->setWindowTitle(QCoreApplication::translate("LoginWindow", "Login"));
    label->setText(QCoreApplication::translate("LoginWindow", "Login"));
    label_2->setText(QCoreApplication::translate("LoginWindow", "Mail"));
    label_3->setText(QCoreApplication::translate("LoginWindow", "PassWord"));
    pushButton->setText(QCoreApplication::translate("LoginWindow", "Login"));
    pushButton_2->setText(QCoreApplication::translate("LoginWindow", "Register"));
    // Spoken names are set apart from the visible labels: a screen reader gets "Password" where
    // the label shows "PassWord".
    lineEdit->setAccessibleName(QCoreApplication::translate("LoginWindow", "Mail"));
    lineEdit_2->setAccessibleName(QCoreApplication::translate("LoginWindow", "Password"));
    pushButton->setAccessibleDescription(
        QCoreApplication::translate("LoginWindow", "Signs in with this mail and password"));
    pushButton_2->setAccessibleDescription(
        QCoreApplication::translate("LoginWindow", "Opens the registration page in the browser"));
    menubar->setAccessibleName(QCoreApplication::translate("LoginWindow", "Menu bar"));
    connect(pushButton_2, &QPushButton::clicked, this, &Ui_LoginWindow::do_register);
    connect(pushButton, &QPushButton::clicked, this, &Ui_LoginWindow::do_login);
}

// Enter on a focused button does what a click on it does. Enter in a field starts nothing: the
// window has no default button, and neither button becomes one, which would change its look.
void Ui_LoginWindow::bind_keys(QMainWindow *Wendrake) {
    for (QPushButton *button : {pushButton, pushButton_2}) {
        // The lambda copies the pointer, because the loop variable is gone by the time a key is
        // pressed. click() emits the same clicked signal as the mouse, so Enter reaches the same
        // slot.
        on_enter(button, [button] { button->click(); });
    }
    close_on_ctrl_q(Wendrake);
}

// Empty fields are not stopped here; they go to post_login like any other input.
void Ui_LoginWindow::do_login() {
    const std::string mail = lineEdit->text().toStdString();
    SecretText password;
    {
        // The UTF-8 bytes exist only in this block and are overwritten once copied. The length is
        // passed explicitly, so a NUL in the password is kept and bcrypt_text can refuse it rather
        // than hash a shortened password.
        QByteArray bytes = lineEdit_2->text().toUtf8();
        password.str().assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        bytes.fill('\0');
    }
    const LoginOutcome outcome = post_login(mail, password.str());
    // Wiped before the switch, since a message box stays open until the user closes it and the
    // password would remain in memory all that time.
    wipe(password.str());

    switch (outcome.kind) {
        case LoginOutcome::Kind::accepted:
            // The token is stored before the signal, because directly connected slots run inside
            // the emit and may already need it.
            client_state().gl_access_token = outcome.token;
            emit loginSucceeded();
            break;
        // Rejected means the service answered and its `result` was false.
        case LoginOutcome::Kind::rejected:
            QMessageBox::information(nullptr, QStringLiteral("Login"),
                                     QStringLiteral("Authentication wrong"));
            break;
        // Failed covers the rest: no reply, a status other than 200, an unusable reply, or a
        // password that could not be hashed.
        case LoginOutcome::Kind::failed:
            QMessageBox::information(nullptr, QStringLiteral("Login"),
                                     QStringLiteral("Login failed"));
            break;
    }
}

void Ui_LoginWindow::do_register() {
    open_registration_page();
}

#include "mainwindow/main_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QHeaderView>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRect>
#include <QStringListModel>
#include <QTreeWidget>
#include <QWidget>

#include "account/account_client.h"
#include "core/client_state.h"
#include "core/diag.h"
#include "mainwindow/file_tree.h"

namespace {

// An information box without parent, its title and text shown as they are: an address from the
// node list is never taken for markup.
void inform(const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

bool Ui_MainWindow::setupUi(QMainWindow *Wendrake) {
    QFont font = QApplication::font();
    font.setFamily(QStringLiteral("YouYuan"));
    font.setPointSize(15);
    font.setKerning(true);
    font.setStrikeOut(false);

    Wendrake->setObjectName(QStringLiteral("Wendrake"));
    Wendrake->setFixedSize(800, 600);
    Wendrake->setAutoFillBackground(true);

    centralwidget = new QWidget(Wendrake);
    listView = new QListView(centralwidget);
    listView->setGeometry(QRect(20, 20, 200, 560));
    listView->setAutoFillBackground(true);
    listView->setFont(font);
    listView->setObjectName(QStringLiteral("listView"));

    q_list.clear();
    const std::optional<std::vector<std::string>> nodes = fetch_node_list();
    if (!nodes) {
        // Abandoned: the central widget takes the list view with it, so nothing of this attempt
        // stays in the window and nothing was connected yet.
        delete centralwidget;
        centralwidget = nullptr;
        listView = nullptr;
        return false;
    }
    for (const std::string &address : *nodes) {
        q_list.append(QString::fromStdString(address));
    }
    auto *model = new QStringListModel(q_list, listView);

    connect(listView, &QListView::doubleClicked, this, &Ui_MainWindow::clicked,
            Qt::DirectConnection);
    listView->setModel(model);
    listView->setEditTriggers(QAbstractItemView::NoEditTriggers);

    tree = new FileTreeWidget(centralwidget);
    tree->setColumnCount(1);
    tree->setGeometry(QRect(240, 20, 500, 410));
    tree->header()->setMinimumSectionSize(490);
    tree->setFont(font);
    tree->setHeaderLabels({QStringLiteral("Files")});

    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    pushButton_2 = new QPushButton(centralwidget);
    pushButton_2->setFont(font);
    pushButton_2->setGeometry(QRect(610, 500, 113, 32));
    pushButton_2->setObjectName(QStringLiteral("pushButton_2"));

    Wendrake->setCentralWidget(centralwidget);
    retranslateUi(Wendrake);
    return true;
}

void Ui_MainWindow::retranslateUi(QMainWindow *Wendrake) {
    Wendrake->setWindowTitle(QCoreApplication::translate("MainWindow", "Wendrake"));
    pushButton_2->setText(QCoreApplication::translate("MainWindow", "UPLOAD"));
    connect(pushButton_2, &QPushButton::clicked, this, &Ui_MainWindow::uploadRequested,
            Qt::DirectConnection);
}

void Ui_MainWindow::login_succeeded(QMainWindow *main_window, QMainWindow *login_window) {
    if (!setupUi(main_window)) {
        diag::line("node list unavailable");
        inform(QStringLiteral("Login"), QStringLiteral("Login failed"));
        return;
    }
    main_window->show();
    login_window->close();
}

void Ui_MainWindow::clicked(const QModelIndex &index) {
    const QString address = q_list.at(index.row());
    client_state().gl_ipfs_url = address.toStdString();
    emit nodeSelected(address);
    inform(QStringLiteral("Info"), "Selected  vps " + address + "to upload");
    diag::line("clicked" + address.toStdString());
}

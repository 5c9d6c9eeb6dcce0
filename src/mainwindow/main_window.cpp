#include "mainwindow/main_window.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFont>
#include <QHeaderView>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeData>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QRect>
#include <QRectF>
#include <QStringListModel>
#include <QTreeWidget>
#include <QWidget>

#include <utility>

#include "account/account_client.h"
#include "core/client_state.h"
#include "core/diag.h"
#include "core/keys.h"
#include "mainwindow/file_tree.h"

namespace {

// An information box without parent, its title and text shown as they are: an address from the
// node list is never taken for markup.
void inform(const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// A frame in the highlight colour over the edge of a view while the view has the keyboard focus
// and the keyboard is in use there; the style's own sign of focus on a view is faint or none. As
// a browser's focus-visible, it stays away while the mouse is in use, so a mouse user sees the
// window as it always was. It lies above the view and lets the mouse through, so clicks and
// double-clicks reach the view as before.
class FocusRing : public QWidget {
  public:
    explicit FocusRing(QAbstractScrollArea *view) : QWidget(view), view_(view) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
            case QEvent::FocusIn:
                // A window coming back from a box, or a click that activated the window, keeps
                // what was in use.
                switch (static_cast<QFocusEvent *>(event)->reason()) {
                    case Qt::ActiveWindowFocusReason:
                    case Qt::PopupFocusReason:
                        break;
                    case Qt::MouseFocusReason:
                        keyboard_ = false;
                        break;
                    default:
                        keyboard_ = true;
                        break;
                }
                break;
            case QEvent::KeyPress:
                keyboard_ = true;
                break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                keyboard_ = false;
                break;
            case QEvent::FocusOut:
                break;
            default:
                return false;
        }
        if (keyboard_ && view_->hasFocus()) {
            setGeometry(view_->rect());
            raise();
            show();
        } else {
            hide();
        }
        return false;
    }

    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2));
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

  private:
    QAbstractScrollArea *view_;
    bool keyboard_ = false;
};

// Takes the file addresses dropped anywhere on a window (its views do not take drops of their
// own) and hands them on.
class DropTarget : public QObject {
  public:
    DropTarget(QWidget *window, std::function<void(const QList<QUrl> &)> dropped)
        : QObject(window), dropped_(std::move(dropped)) {
        window->setAcceptDrops(true);
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto *drag = static_cast<QDragMoveEvent *>(event);
                if (drag->mimeData()->hasUrls()) {
                    drag->setDropAction(Qt::CopyAction);
                    drag->accept();
                } else {
                    drag->ignore();
                }
                return true;
            }
            case QEvent::Drop: {
                auto *drop = static_cast<QDropEvent *>(event);
                const QList<QUrl> urls = drop->mimeData()->urls();
                if (urls.isEmpty()) {
                    drop->ignore();
                    return true;
                }
                drop->setDropAction(Qt::CopyAction);
                drop->accept();
                dropped_(urls);
                return true;
            }
            default:
                return false;
        }
    }

  private:
    std::function<void(const QList<QUrl> &)> dropped_;
};

// Why a dropped address is not uploaded, or nothing for a local regular file (or a link to one,
// as the file dialog takes it).
QString refusal(const QUrl &url) {
    if (!url.isLocalFile()) {
        return url.toDisplayString() + ": not a local file";
    }
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    if (info.isDir()) {
        return path + ": a folder (wendrake-cli upload -r uploads folders)";
    }
    if (!info.isFile()) {
        return path + ": not a regular file";
    }
    return {};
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
    bind_keys(Wendrake);
    accept_drops(Wendrake);
    return true;
}

void Ui_MainWindow::accept_drops(QMainWindow *Wendrake) {
    new DropTarget(Wendrake, [this](const QList<QUrl> &urls) { dropped(urls); });
}

// The jobs start once the drop has ended: a window system's drag waits for the drop's end, which
// must not wait for an upload. Whether the drop is refused is decided at once.
void Ui_MainWindow::dropped(const QList<QUrl> &urls) {
    if (job_running_) {
        QMetaObject::invokeMethod(
            this,
            [] {
                inform(QStringLiteral("Info"),
                       QStringLiteral("An upload is running: the dropped files were not "
                                      "uploaded. Drop them again once it has ended."));
            },
            Qt::QueuedConnection);
        return;
    }
    QStringList files;
    QStringList refused;
    for (const QUrl &url : urls) {
        const QString reason = refusal(url);
        if (reason.isEmpty()) {
            files << url.toLocalFile();
        } else {
            refused << reason;
        }
    }
    // Taken now, so that a drop before the jobs start is refused too.
    job_running_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, files, refused] {
            run_job([&] {
                if (!refused.isEmpty()) {
                    inform(QStringLiteral("Info"),
                           "Only local regular files can be dropped here; not uploaded:\n" +
                               refused.join('\n'));
                }
                for (const QString &path : files) {
                    emit fileDropped(path);
                }
            });
        },
        Qt::QueuedConnection);
}

void Ui_MainWindow::run_job(const std::function<void()> &job) {
    job_running_ = true;
    job();
    job_running_ = false;
}

// The keyboard's way through the window. Enter on a node selects it as a double-click does; the
// keys are bound and not the view's `activated`, which some styles raise on a double-click too.
void Ui_MainWindow::bind_keys(QMainWindow *Wendrake) {
    on_enter(listView, [this] {
        const QModelIndex current = listView->currentIndex();
        if (current.isValid()) {
            clicked(current);
        }
    });
    on_enter(pushButton_2, [this] { pushButton_2->click(); });
    new FocusRing(listView);
    new FocusRing(tree);
    close_on_ctrl_q(Wendrake);
}

void Ui_MainWindow::retranslateUi(QMainWindow *Wendrake) {
    Wendrake->setWindowTitle(QCoreApplication::translate("MainWindow", "Wendrake"));
    pushButton_2->setText(QCoreApplication::translate("MainWindow", "UPLOAD"));
    connect(
        pushButton_2, &QPushButton::clicked, this,
        [this] { run_job([this] { emit uploadRequested(); }); }, Qt::DirectConnection);
    listView->setAccessibleName(QCoreApplication::translate("MainWindow", "Nodes"));
    listView->setAccessibleDescription(QCoreApplication::translate(
        "MainWindow", "Storage nodes of the account; Enter or a double-click selects one"));
    tree->setAccessibleName(QCoreApplication::translate("MainWindow", "Files"));
    tree->setAccessibleDescription(
        QCoreApplication::translate("MainWindow", "Keys stored on the selected node"));
    pushButton_2->setAccessibleDescription(
        QCoreApplication::translate("MainWindow", "Uploads a file to the selected node"));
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

/*
 * Drives the main window with synthetic mouse, key and drop events and compares what it shows,
 * prints and sends with expected values. A test sets up TLS peers that play the account service
 * and two storage nodes, an answerer for modal boxes, and the client's windows, then emits
 * loginSucceeded, which fetches the node list and builds the window. From there a double-click or
 * Enter on a node row requests its listing, and UPLOAD or a drop sends files to the node selected
 * before. Replies and the upload hook are shared with the peers' threads and guarded by mutexes,
 * while the selected node and the token sit in the global client state, reset before each test.
 * Uploads finish from the event loop, so those tests wait for a number of boxes before they read
 * the requests.
 */
#include "mainwindow/main_window.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/client_windows.h"
#include "core/client_state.h"
#include "core/settings.h"
#include "mainwindow/file_tree.h"
#include "net/json.h"
#include "storage/tree_example.h"
#include "support/endpoint.h"
#include "support/gui/event_watch.h"
#include "support/gui/modal_answerer.h"
#include "support/stdout_capture.h"
#include "support/tls_peer.h"

namespace {

using testing_support::EventWatch;
using testing_support::ModalAnswerer;
using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::StdoutCapture;
using testing_support::TlsPeer;

// The port is configured as text. std::stoi throws if it does not start with a number, and the
// cast then narrows the value to 16 bits, so it has to lie within 0 to 65535.
std::uint16_t node_port() {
    return static_cast<std::uint16_t>(std::stoi(std::string(Config::ipfs_port)));
}

PeerReply node_list(const std::vector<std::string> &addresses) {
    Json data = Json::array();
    for (const std::string &address : addresses) {
        data.push_back({{"dedicatedip", address}});
    }
    return PeerReply::json(200, Json{{"data", data}}.dump());
}

// Builds a node's answer to a listing request. The keys "k1" and "d/k2" become
// {"links":[{"key":"k1"},{"key":"d/k2"}]}, in the order given, and no keys give an empty array
// under "links".
PeerReply listing(const std::vector<std::string> &keys) {
    Json links = Json::array();
    for (const std::string &key : keys) {
        links.push_back({{"key", key}});
    }
    return PeerReply::json(200, Json{{"links", links}}.dump());
}

// The reply a peer gives, changed by the test between exchanges and read on the peer's thread.
class SharedReply {
  public:
    explicit SharedReply(PeerReply reply) : reply_(std::move(reply)) {}
    void set(PeerReply reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(reply);
    }
    // Returns a copy taken under the lock, so the peer's thread can go on using its reply while
    // the test's thread already sets the next one.
    PeerReply get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reply_;
    }

  private:
    // Mutable because get() is const and still has to lock it.
    mutable std::mutex mutex_;
    PeerReply reply_;
};

// A node's answers to the steps of an upload: the one upload id "up-1", an etag per part and
// 200 for the completion; `on_part` runs on the peer's thread as each part arrives.
class UploadSteps {
  public:
    // Takes the same mutex that answer() holds while it runs the hook. Replacing the hook
    // therefore waits for a running one to end, and a hook must not call on_part itself, since the
    // mutex is not recursive.
    void on_part(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        on_part_ = std::move(hook);
    }
    PeerReply answer(const ReceivedRequest &request) {
        const std::string &target = request.target;
        // The POST that starts an upload ends in a bare "&upload_id", 10 characters long. The one
        // that completes it ends in "&upload_id=up-1", so it misses this test and falls through to
        // the plain 200 below. The size check comes first because size() - 10 would wrap around
        // for a shorter target.
        if (request.method == "POST" && target.size() >= 10 &&
            target.compare(target.size() - 10, 10, "&upload_id") == 0) {
            return PeerReply::json(200, R"({"upload_id": "up-1"})");
        }
        if (request.method == "PUT") {
            std::lock_guard<std::mutex> lock(mutex_);
            if (on_part_) {
                on_part_();
            }
            // The etag is "e" plus whatever follows the last "=" of the target: "part_number=2" at
            // the end gives "e2". This relies on part_number being the last parameter.
            return PeerReply::json(
                200, R"({"etag": "e)" + target.substr(target.rfind('=') + 1) + R"("})");
        }
        return PeerReply::json(200, "{}");
    }

  private:
    std::mutex mutex_;
    std::function<void()> on_part_;
};

// The account service at the address the build settings name, and two storage nodes on the
// node port: 127.0.0.1, which also takes uploads, and 127.0.0.2.
struct Peers {
    // The replies and the upload steps stand before the peers, so they are constructed first and
    // destroyed last; the peers' handlers refer to them. By default the account lists both nodes,
    // the first node holds no keys and the second answers 500.
    SharedReply account_reply{node_list({"127.0.0.1", "127.0.0.2"})};
    SharedReply node_a_reply{listing({})};
    SharedReply node_b_reply{PeerReply::json(500, "{}")};
    UploadSteps uploads;
    TlsPeer account{testing_support::endpoint_of(settings::account_base_url).host,
                    testing_support::endpoint_of(settings::account_base_url).port};
    TlsPeer node_a{"127.0.0.1", node_port()};
    TlsPeer node_b{"127.0.0.2", node_port()};

    // The handlers capture this, so a Peers object has to stay where it was constructed. They
    // fetch the current reply on each request, which lets a test change an answer after the peers
    // have started.
    Peers() {
        account.on_request([this](const ReceivedRequest &) { return account_reply.get(); });
        node_a.on_request([this](const ReceivedRequest &request) {
            // A target that starts with "/mp/" belongs to an upload. Whatever else reaches the
            // first node gets the listing reply, without a look at its method or path.
            return request.target.rfind("/mp/", 0) == 0 ? uploads.answer(request)
                                                        : node_a_reply.get();
        });
        node_b.on_request([this](const ReceivedRequest &) { return node_b_reply.get(); });
    }
};

// Counts the listing requests a node has received so far, since its start. Upload exchanges do not
// match, so the number also shows how often the node was selected with the listing attempted.
int listings(const TlsPeer &node) {
    int count = 0;
    for (const ReceivedRequest &request : node.requests()) {
        count += request.method == "GET" && request.target == "/nixls";
    }
    return count;
}

// What a font looks like: family, sizes, style hint, weight, style, underline, strike-out, fixed
// pitch, and kerning.
QString looks(const QFont &font) {
    return font.toString() + (font.kerning() ? ",kerning" : ",no kerning");
}

// Starts from the application font so that whatever is not set here follows the platform's
// default, as the expected widget fonts do. It needs the QApplication to exist already.
QString window_font() {
    QFont font = QApplication::font();
    font.setFamily("YouYuan");
    font.setPointSize(15);
    font.setKerning(true);
    font.setStrikeOut(false);
    return looks(font);
}

// A view without a model, or with another kind of model, gives one line of text that no expected
// list holds. The comparison then fails with a readable message where a null pointer would end the
// process.
QStringList rows(const QListView *view) {
    const auto *model = qobject_cast<const QStringListModel *>(view->model());
    return model == nullptr ? QStringList{"no string list model"} : model->stringList();
}

// The tree as lines, two blanks per level, texts quoted; an expanded item is marked with "+".
QStringList outline(const QTreeWidget *tree) {
    // The lambda reaches itself through the std::function, which is why that is declared with its
    // type. It recurses once per level, so it suits small trees; chain_depth and expanded_levels
    // measure the deep ones. A closed root "local" with a child "only" gives the two lines "local"
    // and, indented by two blanks, "only", both with their quotes.
    QStringList lines;
    std::function<void(const QTreeWidgetItem *, int)> visit = [&](const QTreeWidgetItem *item,
                                                                  int depth) {
        lines << QString(2 * depth, ' ') + (item->isExpanded() ? "+" : "") + '"' + item->text(0) +
                     '"';
        for (int i = 0; i < item->childCount(); ++i) {
            visit(item->child(i), depth + 1);
        }
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        visit(tree->topLevelItem(i), 0);
    }
    return lines;
}

QStringList example_outline() {
    QStringList lines;
    for (const std::string &line : tree_example::outline) {
        lines << QString::fromStdString(line);
    }
    return lines;
}

QStringList lines(const StdoutCapture &capture) {
    QStringList result;
    for (const std::string &line : capture.lines()) {
        result << QString::fromStdString(line);
    }
    return result;
}

// How many levels stand below `item` along the first children, counted without recursion.
int chain_depth(const QTreeWidgetItem *item) {
    int depth = 0;
    for (item = item->child(0); item != nullptr; item = item->child(0)) {
        ++depth;
    }
    return depth;
}

// How many levels from `item` down along the first children are expanded, one after the other.
int expanded_levels(const QTreeWidgetItem *item) {
    int levels = 0;
    for (; item != nullptr && item->isExpanded(); item = item->child(0)) {
        ++levels;
    }
    return levels;
}

// Every item below `item` (itself included) that is expanded, as "a/b" paths from `item`'s
// children, in pre-order.
QStringList expanded_paths(const QTreeWidgetItem *item) {
    QStringList paths;
    // The items still to visit are kept on a stack of their own, so the depth of the tree costs no
    // call stack. The starting item has an empty path, which is reported as "(current)".
    std::vector<std::pair<const QTreeWidgetItem *, QString>> pending = {{item, QString()}};
    while (!pending.empty()) {
        // The bindings hold a copy of the pair. A reference into the vector would dangle after the
        // pop_back on the next line.
        const auto [next, path] = pending.back();
        pending.pop_back();
        if (next->isExpanded()) {
            paths << (path.isEmpty() ? QStringLiteral("(current)") : path);
        }
        // Pushing the children from last to first makes the first one come off the stack next,
        // which gives pre-order. Children of closed items are pushed too, so an item left open
        // below a closed one would show up in the result.
        for (int row = next->childCount() - 1; row >= 0; --row) {
            const QString text = next->child(row)->text(0);
            pending.emplace_back(next->child(row), path.isEmpty() ? text : path + "/" + text);
        }
    }
    return paths;
}

// A double-click as the window system delivers it: press, release, double-click, release.
void double_click_row(QListView *view, int row) {
    const QPoint point = view->visualRect(view->model()->index(row, 0)).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, point);
}

// Drops `urls` onto the window as the window system delivers a drop over the file tree: the drag
// enters, then the drop; whether the window took both.
bool drop_onto(QWidget *window, const QList<QUrl> &urls) {
    QMimeData data;
    data.setUrls(urls);
    // With the tree at (240, 20) and 500 by 410 in size, the point (400, 200) lies within it.
    const QPoint over_tree(400, 200);
    QDragEnterEvent enter(over_tree, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDropEvent drop(over_tree, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    return enter.isAccepted() && drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

// Keeps the upload exchanges as "METHOD target" lines and drops listings. `from` is an index into
// all requests, not into the upload exchanges alone, so a caller passes the request count it took
// beforehand.
QStringList exchanges(const std::vector<ReceivedRequest> &requests, std::size_t from = 0) {
    QStringList seen;
    for (std::size_t i = from; i < requests.size(); ++i) {
        if (requests[i].target.rfind("/mp/", 0) == 0) {
            seen << QString::fromStdString(requests[i].method + " " + requests[i].target);
        }
    }
    return seen;
}

// The exchanges of one upload of a file of one chunk.
QStringList one_chunk_upload(const QString &name) {
    const QString base = "/mp/" + name + "?";
    return {"POST " + base + "file=" + name + "&content_type=NoneType&upload_id",
            "PUT " + base + "upload_id=up-1&part_number=1",
            "POST " + base + "file=" + name + "&content_type=NoneType&upload_id=up-1"};
}

// A folder of things to drop, made at test time, and a working directory for the staging files.
struct DropSources {
    QTemporaryDir dir;
    QTemporaryDir work;
    // The initializer runs before the constructor's body, so this holds the directory from before
    // the change.
    QString previous = QDir::currentPath();

    DropSources() {
        QDir(dir.path()).mkdir("folder");
        // Each small file is 1000 bytes of its own letter, so one part carries it, and the
        // contents of the two differ.
        for (const char *name : {"a.bin", "b.bin"}) {
            QFile file(dir.filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(1000, name[0]));
        }
        // One byte more than 4 MiB, 4194305 bytes, is enough to make the upload send a second
        // part.
        QFile two_chunks(dir.filePath("two chunks.bin"));
        two_chunks.open(QIODevice::WriteOnly);
        two_chunks.write(QByteArray(4 * 1024 * 1024 + 1, 't'));
        ::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600);
        QDir::setCurrent(work.path());
    }
    // The body of the destructor runs before the members are destroyed, so the process has left
    // `work` by the time that directory is removed.
    ~DropSources() { QDir::setCurrent(previous); }
    DropSources(const DropSources &) = delete;
    DropSources &operator=(const DropSources &) = delete;

    // A name in the folder as a file address; "http:" names a remote address instead.
    QUrl url(const QString &name) const {
        return name.startsWith("http:") ? QUrl(name) : QUrl::fromLocalFile(dir.filePath(name));
    }
    QString refused(const QString &name, const QString &reason) const {
        return (name.startsWith("http:") ? name : dir.filePath(name)) + ": " + reason;
    }
};

const QString kFolderRefused = "a folder (wendrake-cli upload -r uploads folders)";
const QString kRefusedHead = "Only local regular files can be dropped here; not uploaded:\n";
const QString kBusy =
    "An upload is running: the dropped files were not uploaded. Drop them again once it has ended.";

// The item kMostExpandedLevels levels below `item` along the first children.
QTreeWidgetItem *at_bound_of(QTreeWidgetItem *item) {
    for (int level = 0; level < kMostExpandedLevels; ++level) {
        item = item->child(0);
    }
    return item;
}

// A signed-in run: the peers, the boxes answered, and the main window built, shown and active, so
// that keys reach it as they reach a window a person works in.
struct SignedIn {
    Peers peers;
    ModalAnswerer answerer;
    ClientWindows windows;
    // These two refer into `windows` and so have to be declared after it. Tests unpack the struct
    // with structured bindings, which go by declaration order: adding or moving a member here
    // breaks every such line.
    Ui_MainWindow &ui = windows.main_ui;
    QMainWindow &main_window = windows.main_window;

    // The account's reply is set before loginSucceeded is emitted, since that signal is what makes
    // the client ask for the node list. Returning from the emit means the window has been built.
    explicit SignedIn(const std::vector<std::string> &nodes = {"127.0.0.1", "127.0.0.2"}) {
        peers.account_reply.set(node_list(nodes));
        wire_windows(windows);
        emit windows.login_ui.loginSucceeded();
        QApplication::setActiveWindow(&main_window);
    }
    // Waits until the window system reports the window as active and returns false after a
    // timeout. Tests that depend on focus, shortcuts or the focus ring check it first.
    bool active() { return QTest::qWaitForWindowActive(&main_window); }
};

}  // namespace

// Qt Test calls the private slots as tests, and a slot with the suffix _data fills the table of
// rows for the test of the same name. Each test builds its own peers and windows, so the global
// client state is what could carry over between them.
class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each test function and each data row. Clearing the selected node keeps an
    // earlier selection from making an upload or a check of the selection succeed by accident.
    void init() {
        client_state().gl_access_token = "token-7";
        client_state().gl_ipfs_url.clear();
    }

    void buildsTheWindowAndClosesTheLoginWindowAfterShowingIt() {
        Peers peers;
        ModalAnswerer answerer;
        ClientWindows windows;
        wire_windows(windows);
        // Structured bindings name the members of ClientWindows by position, so the order of the
        // names here has to follow their order of declaration.
        auto &[ui, main_window, login_window, login_ui] = windows;
        login_window.show();
        int main_window_shown = 0;
        // Holds one entry per Hide event of the login window, saying whether the main window was
        // visible at that moment. Comparing it with {true} proves both that it hid once and that
        // the main window came first, so there was no moment without a window.
        QList<bool> main_visible_when_login_hid;
        EventWatch main_watch(
            &main_window, [&](QEvent::Type type) { main_window_shown += type == QEvent::Show; });
        EventWatch login_watch(&login_window, [&](QEvent::Type type) {
            if (type == QEvent::Hide) {
                main_visible_when_login_hid << main_window.isVisible();
            }
        });

        emit login_ui.loginSucceeded();

        QCOMPARE(main_window_shown, 1);
        QCOMPARE(main_visible_when_login_hid, QList<bool>{true});
        QVERIFY(!login_window.isVisible());
        QVERIFY(answerer.boxes().isEmpty());

        QCOMPARE(main_window.objectName(), QString("Wendrake"));
        QCOMPARE(main_window.windowTitle(), QString("Wendrake"));
        QCOMPARE(main_window.size(), QSize(800, 600));
        // Minimum and maximum equal to the size mean that the window cannot be resized, which the
        // fixed geometries below depend on.
        QCOMPARE(main_window.minimumSize(), QSize(800, 600));
        QCOMPARE(main_window.maximumSize(), QSize(800, 600));
        QVERIFY(main_window.autoFillBackground());
        // The window and its central widget keep the application font. The list, the tree and the
        // button carry the larger font that window_font() describes.
        QCOMPARE(looks(main_window.font()), looks(QApplication::font()));
        QVERIFY(main_window.findChildren<QMenuBar *>().isEmpty());
        QVERIFY(main_window.findChildren<QStatusBar *>().isEmpty());

        QVERIFY(ui.centralwidget != nullptr);
        QCOMPARE(main_window.centralWidget(), ui.centralwidget);
        QCOMPARE(ui.centralwidget->objectName(), QString("centralwidget"));
        QCOMPARE(ui.centralwidget->geometry(), QRect(0, 0, 800, 600));
        QCOMPARE(looks(ui.centralwidget->font()), looks(QApplication::font()));

        QCOMPARE(ui.q_list, QStringList({"127.0.0.1", "127.0.0.2"}));
        QCOMPARE(ui.listView->parentWidget(), ui.centralwidget);
        QCOMPARE(ui.listView->objectName(), QString("listView"));
        QCOMPARE(ui.listView->geometry(), QRect(20, 20, 200, 560));
        QVERIFY(ui.listView->autoFillBackground());
        QCOMPARE(looks(ui.listView->font()), window_font());
        QCOMPARE(rows(ui.listView), ui.q_list);
        // The view owns its model as a QObject child, so the model is destroyed with the view.
        QCOMPARE(ui.listView->model()->parent(), static_cast<QObject *>(ui.listView));
        QCOMPARE(ui.listView->editTriggers(), QAbstractItemView::NoEditTriggers);

        QCOMPARE(ui.tree->parentWidget(), ui.centralwidget);
        QVERIFY(ui.tree->objectName().isEmpty());
        QCOMPARE(ui.tree->columnCount(), 1);
        QCOMPARE(ui.tree->geometry(), QRect(240, 20, 500, 410));
        QCOMPARE(ui.tree->header()->minimumSectionSize(), 490);
        QCOMPARE(ui.tree->headerItem()->text(0), QString("Files"));
        QCOMPARE(looks(ui.tree->font()), window_font());
        QCOMPARE(ui.tree->topLevelItemCount(), 0);

        QCOMPARE(ui.pushButton_2->parentWidget(), ui.centralwidget);
        QCOMPARE(ui.pushButton_2->objectName(), QString("pushButton_2"));
        QCOMPARE(ui.pushButton_2->geometry(), QRect(610, 500, 113, 32));
        QCOMPARE(looks(ui.pushButton_2->font()), window_font());
        QCOMPARE(ui.pushButton_2->text(), QString("UPLOAD"));
    }

    void emptyNodeListStillRaisesUpload() {
        Peers peers;
        peers.account_reply.set(node_list({}));
        ModalAnswerer answerer;
        ClientWindows windows;
        wire_windows(windows);
        auto &[ui, main_window, login_window, login_ui] = windows;
        login_window.show();
        int uploads = 0;
        connect(&ui, &Ui_MainWindow::uploadRequested, [&] { ++uploads; });

        emit login_ui.loginSucceeded();
        QVERIFY(main_window.isVisible());
        QVERIFY(!login_window.isVisible());
        QVERIFY(ui.q_list.isEmpty());
        QCOMPARE(ui.listView->model()->rowCount(), 0);
        // With no rows, the point (50, 50) hits empty space in the viewport. The clicks and the
        // Return below must not select a node, request a listing or raise a box.
        QTest::mouseClick(ui.listView->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
        QTest::mouseDClick(ui.listView->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
        ui.listView->setFocus();
        QTest::keyClick(ui.listView, Qt::Key_Return);
        QTest::mouseClick(ui.pushButton_2, Qt::LeftButton);

        // UPLOAD works without a node: the signal is raised and the file dialog opens. No file was
        // queued for the dialog, and no box follows it.
        QCOMPARE(uploads, 1);
        QCOMPARE(answerer.file_dialogs().size(), 1);
        QVERIFY(client_state().gl_ipfs_url.empty());
        QCOMPARE(ui.tree->topLevelItemCount(), 0);
        QVERIFY(answerer.boxes().isEmpty());
        QCOMPARE(listings(peers.node_a), 0);
    }

    void duplicateAddressesSelectTheSameNode() {
        Peers peers;
        peers.account_reply.set(node_list({"127.0.0.1", "127.0.0.1"}));
        ModalAnswerer answerer;
        ClientWindows windows;
        wire_windows(windows);
        auto &[ui, main_window, login_window, login_ui] = windows;
        emit login_ui.loginSucceeded();
        QCOMPARE(rows(ui.listView), QStringList({"127.0.0.1", "127.0.0.1"}));

        // Clearing the address before each round proves that each row writes it. Otherwise the
        // second round would pass on the value left by the first.
        for (int row : {1, 0}) {
            client_state().gl_ipfs_url.clear();
            double_click_row(ui.listView, row);
            QCOMPARE(QString::fromStdString(client_state().gl_ipfs_url), QString("127.0.0.1"));
        }
        QCOMPARE(answerer.box_texts(), QStringList({"Selected  vps 127.0.0.1to upload",
                                                    "Selected  vps 127.0.0.1to upload"}));
        QCOMPARE(listings(peers.node_a), 2);
    }

    void failedNodeListThenGoodOneOpensTheWindowOnce() {
        Peers peers;
        peers.account_reply.set(PeerReply::json(500, "{}"));
        ModalAnswerer answerer;
        StdoutCapture capture;
        QStringList lines_at_first_box;
        // Records the output when the first box opens, which shows that the line about the node
        // list was written before the box and not after it. Later boxes leave the record alone.
        answerer.on_box([&](const ModalAnswerer::Box &) {
            if (answerer.boxes().size() == 1) {
                lines_at_first_box = lines(capture);
            }
        });
        ClientWindows windows;
        wire_windows(windows);
        auto &[ui, main_window, login_window, login_ui] = windows;
        login_window.show();
        int main_window_shown = 0;
        EventWatch main_watch(
            &main_window, [&](QEvent::Type type) { main_window_shown += type == QEvent::Show; });
        int uploads = 0;
        connect(&ui, &Ui_MainWindow::uploadRequested, [&] { ++uploads; });

        emit login_ui.loginSucceeded();

        QCOMPARE(main_window_shown, 0);
        QVERIFY(login_window.isVisible());
        QVERIFY(ui.q_list.isEmpty());
        // A failed node list leaves the window without its widgets. The second login builds them
        // for the first time, so nothing from a first attempt can double up.
        QVERIFY(ui.centralwidget == nullptr && ui.listView == nullptr);
        QVERIFY(main_window.centralWidget() == nullptr);
        QVERIFY(main_window.findChildren<QListView *>().isEmpty());
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes()[0].title, QString("Login"));
        QCOMPARE(answerer.boxes()[0].text, QString("Login failed"));
        QCOMPARE(answerer.boxes()[0].icon, QMessageBox::Information);
        QVERIFY(!answerer.boxes()[0].has_parent);
        QVERIFY(!lines_at_first_box.isEmpty());
        QCOMPARE(lines_at_first_box.last(), QString("node list unavailable"));

        // The same windows get a second loginSucceeded without being wired again. The single
        // views, the single selection box and the single upload signal below show that nothing was
        // created or connected twice.
        peers.account_reply.set(node_list({"127.0.0.2", "127.0.0.1"}));
        emit login_ui.loginSucceeded();

        QCOMPARE(main_window_shown, 1);
        QVERIFY(main_window.isVisible());
        QVERIFY(!login_window.isVisible());
        QCOMPARE(rows(ui.listView), QStringList({"127.0.0.2", "127.0.0.1"}));
        QCOMPARE(main_window.findChildren<QListView *>().size(), 1);
        QCOMPARE(main_window.findChildren<QTreeWidget *>().size(), 1);

        double_click_row(ui.listView, 1);
        QCOMPARE(answerer.box_texts(),
                 QStringList({"Login failed", "Selected  vps 127.0.0.1to upload"}));
        QCOMPARE(listings(peers.node_a), 1);

        QTest::mouseClick(ui.pushButton_2, Qt::LeftButton);
        QCOMPARE(uploads, 1);
        QCOMPARE(answerer.file_dialogs().size(), 1);
    }

    void selectionShowsTheNodeAndWritesTheLines() {
        Peers peers;
        peers.node_a_reply.set(listing({"k1", "d/k2"}));
        ModalAnswerer answerer;
        ClientWindows windows;
        wire_windows(windows);
        auto &[ui, main_window, login_window, login_ui] = windows;
        emit login_ui.loginSucceeded();
        StdoutCapture capture;
        QStringList lines_at_box;
        std::string selected_at_box;
        // These starting values differ from the expected ones, so the checks fail if the box
        // handler never ran or did not find a message box.
        int items_at_box = -1;
        Qt::TextFormat format_at_box = Qt::AutoText;
        answerer.on_box([&](const ModalAnswerer::Box &) {
            lines_at_box = lines(capture);
            selected_at_box = client_state().gl_ipfs_url;
            items_at_box = ui.tree->topLevelItemCount();
            // While the handler runs, the box is the active modal widget. The text format is read
            // from the widget itself; the copy kept by the answerer is used for the title, text,
            // icon and buttons.
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                format_at_box = box->textFormat();
            }
        });

        double_click_row(ui.listView, 0);

        QCOMPARE(answerer.boxes().size(), 1);
        const ModalAnswerer::Box box = answerer.boxes()[0];
        QCOMPARE(box.title, QString("Info"));
        QCOMPARE(box.text, QString("Selected  vps 127.0.0.1to upload"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QVERIFY(!box.has_parent);
        QCOMPARE(box.buttons.size(), 1);
        // As plain text, an address from the node list is shown letter by letter, even if it
        // contains something that looks like markup.
        QCOMPARE(format_at_box, Qt::PlainText);
        QCOMPARE(QString::fromStdString(selected_at_box), QString("127.0.0.1"));
        QCOMPARE(items_at_box, 1);

        QVERIFY(lines_at_box.size() >= 2);
        // Before the box opens, the listing has already printed its own "clicked" line and the
        // keys, and the tree has its root. The second "clicked" line comes after the box is
        // closed.
        QCOMPARE(lines_at_box.mid(lines_at_box.size() - 2),
                 QStringList({"clicked127.0.0.1", R"(["k1", "d/k2"])"}));
        QCOMPARE(lines(capture), lines_at_box + QStringList{"clicked127.0.0.1"});
    }

    void treeFollowsEachSuccessfulListing() {
        Peers peers;
        peers.node_a_reply.set(listing(tree_example::keys));
        ModalAnswerer answerer;
        ClientWindows windows;
        wire_windows(windows);
        auto &[ui, main_window, login_window, login_ui] = windows;
        emit login_ui.loginSucceeded();
        StdoutCapture capture;

        // The second node answers 500 from the start, so this selection requests a listing without
        // getting one, and the tree stays empty.
        double_click_row(ui.listView, 1);
        QCOMPARE(ui.tree->topLevelItemCount(), 0);

        double_click_row(ui.listView, 0);
        QCOMPARE(outline(ui.tree), example_outline());
        QCOMPARE(ui.tree->headerItem()->text(0), QString("Files"));

        peers.node_a_reply.set(listing({"only"}));
        double_click_row(ui.listView, 0);
        QCOMPARE(outline(ui.tree), QStringList({R"("local")", R"(  "only")"}));

        // A failed listing keeps the tree of the node shown before, yet the selection moves on:
        // the tree still shows the first node's key while uploads would go to 127.0.0.2.
        double_click_row(ui.listView, 1);
        QCOMPARE(outline(ui.tree), QStringList({R"("local")", R"(  "only")"}));
        QCOMPARE(QString::fromStdString(client_state().gl_ipfs_url), QString("127.0.0.2"));

        QCOMPARE(
            answerer.box_texts(),
            QStringList({"Selected  vps 127.0.0.2to upload", "Selected  vps 127.0.0.1to upload",
                         "Selected  vps 127.0.0.1to upload", "Selected  vps 127.0.0.2to upload"}));
        QCOMPARE(listings(peers.node_a), 2);
        QCOMPARE(listings(peers.node_b), 2);
        // Keeps the lines that are exactly "Failed" or start with "clicked". A failed listing
        // leaves "Failed" and one "clicked" line, a good one leaves two "clicked" lines, so the
        // order failed, good, good, failed gives 2 + 2 + 2 + 2 = 8 lines.
        const QStringList reactions =
            lines(capture).filter(QRegularExpression("^(Failed$|clicked)"));
        QCOMPARE(reactions, QStringList({"Failed", "clicked127.0.0.2", "clicked127.0.0.1",
                                         "clicked127.0.0.1", "clicked127.0.0.1", "clicked127.0.0.1",
                                         "Failed", "clicked127.0.0.2"}));
    }

    void oneSelectionPerEnterOrDoubleClick_data() {
        QTest::addColumn<int>("key");  // 0: a mouse double-click
        QTest::addColumn<int>("modifiers");
        QTest::newRow("double-click") << 0 << 0;
        QTest::newRow("Return") << int(Qt::Key_Return) << 0;
        QTest::newRow("Enter") << int(Qt::Key_Enter) << 0;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }

    // The arrows only move the current row; Enter then selects that node exactly as a
    // double-click does, and either selects it once: one listing, one box, one line.
    void oneSelectionPerEnterOrDoubleClick() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        // The nodes are in reverse order, so the one that answers with keys is on row 1. The
        // arrows have to move to reach it, and a selection that ignored the current row and took
        // the first would be noticed.
        SignedIn run({"127.0.0.2", "127.0.0.1"});
        auto &[peers, answerer, windows, ui, main_window] = run;
        peers.node_a_reply.set(listing({"k1"}));
        QVERIFY(run.active());
        StdoutCapture capture;

        if (key == 0) {
            double_click_row(ui.listView, 1);
        } else {
            ui.listView->setFocus(Qt::TabFocusReason);
            // Down, Up and Down again end on row 1 after passing over the other row. The checks
            // that follow show that this movement selected nothing, before the key under test is
            // sent.
            QTest::keyClick(ui.listView, Qt::Key_Down);
            QTest::keyClick(ui.listView, Qt::Key_Up);
            QTest::keyClick(ui.listView, Qt::Key_Down);
            QCOMPARE(ui.listView->currentIndex().row(), 1);
            QVERIFY(answerer.boxes().isEmpty());
            QVERIFY(client_state().gl_ipfs_url.empty());
            QTest::keyClick(ui.listView, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        }
        // Delivers whatever is still queued, so that a second selection from the same key or click
        // would be counted below.
        QCoreApplication::processEvents();

        QCOMPARE(listings(peers.node_a), 1);
        QCOMPARE(listings(peers.node_b), 0);
        QCOMPARE(answerer.box_texts(), QStringList{"Selected  vps 127.0.0.1to upload"});
        // One selection writes "clicked" twice: the tree's listing line and the window's own.
        QCOMPARE(lines(capture).filter("clicked"),
                 QStringList({"clicked127.0.0.1", "clicked127.0.0.1"}));
        QCOMPARE(outline(ui.tree), QStringList({R"("local")", R"(  "k1")"}));
    }

    void enterOnUploadRaisesItOnce() {
        SignedIn run;
        auto &[peers, answerer, windows, ui, main_window] = run;
        int uploads = 0;
        connect(&ui, &Ui_MainWindow::uploadRequested, [&] { ++uploads; });

        // The three keys are sent to the same focused button, and the count has to rise by one
        // after each. A key handled both by the button and by something added to it would raise it
        // by two.
        ui.pushButton_2->setFocus();
        QTest::keyClick(ui.pushButton_2, Qt::Key_Return);
        QCOMPARE(uploads, 1);
        QTest::keyClick(ui.pushButton_2, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(uploads, 2);
        QTest::keyClick(ui.pushButton_2, Qt::Key_Space);
        QCOMPARE(uploads, 3);
        QCOMPARE(answerer.file_dialogs().size(), 3);
    }

    // Closing the main window is how a run ends: Ctrl+Q closes it as its close button does.
    void ctrlQClosesTheWindow() {
        SignedIn run;
        auto &[peers, answerer, windows, ui, main_window] = run;
        QVERIFY(run.active());
        int closes = 0;
        EventWatch watch(&main_window, [&](QEvent::Type type) { closes += type == QEvent::Close; });

        // The key goes to the list and not to the window, which shows that the shortcut also works
        // when a child widget receives the key.
        QTest::keyClick(ui.listView, Qt::Key_Q, Qt::ControlModifier);

        QCOMPARE(closes, 1);
        QVERIFY(!main_window.isVisible());
        QVERIFY(answerer.boxes().isEmpty());
        QCOMPARE(listings(peers.node_a), 0);
    }

    void controlsHaveAccessibleNames() {
        SignedIn run;
        auto &[peers, answerer, windows, ui, main_window] = run;

        // Each row holds the widget, the name a screen reader announces and its role. The
        // description has to exist, but its wording is not fixed here.
        const QList<std::tuple<QWidget *, QString, QAccessible::Role>> controls{
            {ui.listView, "Nodes", QAccessible::List},
            {ui.tree, "Files", QAccessible::Tree},
            {ui.pushButton_2, "UPLOAD", QAccessible::Button}};
        for (const auto &[widget, name, role] : controls) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(accessible != nullptr);
            QCOMPARE(accessible->text(QAccessible::Name), name);
            QCOMPARE(accessible->role(), role);
            QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
        }
    }

    // The ring shows only while its view has the focus and the keyboard is in use, leaves no
    // trace after, and lets the mouse reach the view beneath it.
    void focusRingFollowsTheFocus() {
        SignedIn run;
        auto &[peers, answerer, windows, ui, main_window] = run;
        QVERIFY(run.active());
        // The focus moves to the button first, so that the picture taken as `without` shows the
        // view in its unfocused state.
        ui.pushButton_2->setFocus();

        for (QAbstractItemView *view : {static_cast<QAbstractItemView *>(ui.listView),
                                        static_cast<QAbstractItemView *>(ui.tree)}) {
            const QImage without = view->grab().toImage();
            view->setFocus(Qt::TabFocusReason);
            const QImage with = view->grab().toImage();
            QVERIFY(with != without);
            // The left edge, halfway down, shows the highlight colour.
            const QColor highlight = view->palette().color(QPalette::Active, QPalette::Highlight);
            QCOMPARE(with.pixelColor(0, view->height() / 2), highlight);
            QVERIFY(without.pixelColor(0, view->height() / 2) != highlight);
            const QPoint inside = view->viewport()->geometry().center();
            // childAt skips widgets that are transparent for mouse events. Getting the viewport
            // here means the ring lies above it without catching clicks.
            QCOMPARE(view->childAt(inside), view->viewport());

            ui.pushButton_2->setFocus();
            // Compares whole pictures, so a ring that left even one pixel behind after losing the
            // focus would fail here.
            QCOMPARE(view->grab().toImage(), without);

            // The mouse in use shows no ring, also when the window comes back to the view; a
            // key pressed there shows it.
            const QPoint edge(0, view->height() / 2);
            const auto ring_shown = [&] {
                return view->grab().toImage().pixelColor(edge) == highlight;
            };
            QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, inside);
            QVERIFY(!ring_shown());
            // Leaves and comes back with the mouse as the reason, which must not bring the ring
            // up.
            ui.pushButton_2->setFocus(Qt::MouseFocusReason);
            view->setFocus(Qt::MouseFocusReason);
            QVERIFY(!ring_shown());
            // clearFocus followed by ActiveWindowFocusReason stands for switching to another
            // window and back. That reason says nothing about mouse or keyboard, so the ring has
            // to depend on what was used last: hidden here after the mouse, shown further down
            // after the Down key.
            view->clearFocus();
            view->setFocus(Qt::ActiveWindowFocusReason);
            QVERIFY(!ring_shown());
            QTest::keyClick(view, Qt::Key_Down);
            QVERIFY(ring_shown());
            view->clearFocus();
            view->setFocus(Qt::ActiveWindowFocusReason);
            QVERIFY(ring_shown());
            // Takes the focus off this view, so the next one in the loop starts without a ring.
            ui.pushButton_2->setFocus(Qt::TabFocusReason);
        }
    }

    // A file dropped onto the window goes through the very job UPLOAD runs once the file dialog
    // has given it: the same lines, exchanges, parts, progress dialog and boxes.
    void aDroppedFileIsUploadedAsUploadUploadsIt() {
        DropSources sources;
        SignedIn run;
        // Selecting the node raises a box of its own. It is closed before the box handler is
        // installed, so that handler records upload boxes alone.
        double_click_row(run.ui.listView, 0);
        const QString path = sources.dir.filePath("two chunks.bin");
        QList<int> dialogs_at_box;
        run.answerer.on_box([&](const ModalAnswerer::Box &) {
            dialogs_at_box << run.main_window.findChildren<QProgressDialog *>().size();
        });

        // What one run left behind, kept in the same form for both ways of starting it, so that
        // the two can be compared field by field.
        struct Seen {
            QStringList lines;
            QStringList exchanges;
            QStringList bodies;
            QStringList boxes;
        };
        // Runs one upload and records what it added, using the counts of boxes and requests from
        // before. A failed check inside returns from this lambda and not from the test, so the
        // comparisons after it still run.
        const auto upload = [&](const std::function<void()> &start, Seen &seen) {
            const int boxes_before = run.answerer.boxes().size();
            const std::size_t requests_before = run.peers.node_a.requests().size();
            StdoutCapture capture;
            start();
            // The upload goes on in the event loop after start() returns, and QTRY_COMPARE keeps
            // that loop running. The second of the two boxes marks the end, after which the
            // requests and lines are complete.
            QTRY_COMPARE(run.answerer.boxes().size(), boxes_before + 2);
            const std::vector<ReceivedRequest> requests = run.peers.node_a.requests();
            for (std::size_t i = requests_before; i < requests.size(); ++i) {
                // Each part has a boundary of its own.
                QByteArray body = QByteArray::fromStdString(requests[i].body);
                const std::string type = requests[i].header("Content-Type").value_or("");
                const std::size_t boundary = type.find("boundary=");
                if (boundary != std::string::npos) {
                    // "boundary=" has 9 characters, and everything after them is taken as the
                    // boundary, so it has to be the last parameter and unquoted. With
                    // "boundary=xyz", "--xyz" in the body becomes "--B", and the bodies of two
                    // runs can be compared byte by byte.
                    body.replace(QByteArray::fromStdString(type.substr(boundary + 9)), "B");
                }
                seen.bodies << QString::fromLatin1(body.toHex());
            }
            seen.lines = lines(capture);
            seen.exchanges = exchanges(requests, requests_before);
            seen.boxes = run.answerer.box_texts().mid(boxes_before);
        };
        // Queues one file for the dialog that the click opens. The drop must not open a dialog,
        // which the count of one at the end confirms.
        run.answerer.queue_file(path);
        Seen by_upload;
        Seen by_drop;
        upload([&] { run.ui.pushButton_2->click(); }, by_upload);
        upload([&] { QVERIFY(drop_onto(&run.main_window, {QUrl::fromLocalFile(path)})); }, by_drop);

        QCOMPARE(by_drop.lines, by_upload.lines);
        QCOMPARE(by_drop.lines.value(0), path);
        QCOMPARE(by_drop.exchanges, by_upload.exchanges);
        // One POST to start, a PUT for each of the two parts and one POST to complete.
        QCOMPARE(by_drop.exchanges.size(), 4);
        QVERIFY(by_drop.bodies == by_upload.bodies);
        QCOMPARE(by_drop.boxes, (QStringList{"UPLOAD success", "Upload success"}));
        QCOMPARE(by_upload.boxes, by_drop.boxes);
        // The progress dialog under the main window, in both.
        QCOMPARE(dialogs_at_box, (QList<int>{1, 1, 1, 1}));
        QCOMPARE(run.answerer.file_dialogs().size(), 1);
        // The current directory is `work`, so staging files written under a relative name would be
        // found here. None may remain after the uploads.
        QCOMPARE(QDir(sources.work.path()).entryList(QDir::Files), QStringList());
    }

    void dropsUploadEachLocalFileAndRefuseTheRest_data() {
        QTest::addColumn<bool>("node_selected");
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<QStringList>("refusals");  // name, then reason, for each refused one
        QTest::addColumn<QStringList>("boxes");     // after the refusal box, if any
        QTest::addColumn<QStringList>("uploaded");

        const QStringList done = {"UPLOAD success", "Upload success"};
        // Without a node the drop is still taken, but its job ends in the "Upload Failed" box and
        // sends nothing.
        QTest::newRow("no node selected") << false << QStringList{"a.bin"} << QStringList{}
                                          << QStringList{"Upload Failed"} << QStringList{};
        QTest::newRow("two files, one after the other")
            << true << QStringList{"a.bin", "b.bin"} << QStringList{} << done + done
            << QStringList{"a.bin", "b.bin"};
        QTest::newRow("a folder") << true << QStringList{"folder"}
                                  << QStringList{"folder", kFolderRefused} << QStringList{}
                                  << QStringList{};
        QTest::newRow("neither local nor regular nor there")
            << true << QStringList{"fifo", "http://example.net/x.bin", "gone.bin"}
            << QStringList{"fifo",
                           "not a regular file",
                           "http://example.net/x.bin",
                           "not a local file",
                           "gone.bin",
                           "not a regular file"}
            << QStringList{} << QStringList{};
        // The refused folder does not stop its neighbours. One refusal box comes first, then two
        // boxes for each file in the order of the drop, five in all.
        QTest::newRow("a folder among files") << true << QStringList{"a.bin", "folder", "b.bin"}
                                              << QStringList{"folder", kFolderRefused}
                                              << done + done << QStringList{"a.bin", "b.bin"};
    }

    void dropsUploadEachLocalFileAndRefuseTheRest() {
        QFETCH(bool, node_selected);
        QFETCH(QStringList, dropped);
        QFETCH(QStringList, refusals);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, uploaded);
        DropSources sources;
        SignedIn run;
        if (node_selected) {
            double_click_row(run.ui.listView, 0);
        }
        const int boxes_before = run.answerer.boxes().size();
        QList<QUrl> urls;
        for (const QString &name : dropped) {
            urls << sources.url(name);
        }
        QStringList expected_boxes;
        if (!refusals.isEmpty()) {
            QStringList reasons;
            // The refusals are stored flat, so the step is 2: entry i is the name and entry i + 1
            // the reason. They share a single box, one line each, in the order of the drop.
            for (int i = 0; i < refusals.size(); i += 2) {
                reasons << sources.refused(refusals[i], refusals[i + 1]);
            }
            expected_boxes << kRefusedHead + reasons.join('\n');
        }
        expected_boxes += boxes;
        QStringList expected_exchanges;
        for (const QString &name : uploaded) {
            expected_exchanges += one_chunk_upload(name);
        }

        QVERIFY(drop_onto(&run.main_window, urls));
        // The jobs start once the drop has ended.
        QCOMPARE(run.answerer.boxes().size(), boxes_before);
        // Waits until the whole list matches, which covers both the number of boxes and their
        // order. The list starts at boxes_before, which leaves out the box raised by selecting the
        // node.
        QTRY_COMPARE(run.answerer.box_texts().mid(boxes_before), expected_boxes);
        // All requests can be passed without an offset, since selecting the node sent a listing
        // and exchanges() leaves listings out.
        QCOMPARE(exchanges(run.peers.node_a.requests()), expected_exchanges);
        for (int i = boxes_before; i < run.answerer.boxes().size(); ++i) {
            QCOMPARE(run.answerer.boxes()[i].title, QString("Info"));
            QCOMPARE(run.answerer.boxes()[i].icon, QMessageBox::Information);
            QVERIFY(!run.answerer.boxes()[i].has_parent);
        }
    }

    void aDropWhileAJobRunsIsRefused_data() {
        QTest::addColumn<bool>("by_upload");
        QTest::newRow("during UPLOAD") << true;
        QTest::newRow("during a dropped file") << false;
    }

    void aDropWhileAJobRunsIsRefused() {
        QFETCH(bool, by_upload);
        DropSources sources;
        SignedIn run;
        double_click_row(run.ui.listView, 0);
        const int boxes_before = run.answerer.boxes().size();
        // While part 1 of the two is in transfer, b.bin is dropped; the drop reaches the window
        // when the job lets the event loop run.
        QList<bool> taken;
        // The hook runs on the peer's thread for each part, and the upload has two of them.
        // exchange(true) lets the first call through and turns the later ones away, b.bin's own
        // part at the end included. It is atomic because the hook does not run on the test's
        // thread.
        std::atomic<bool> dropped{false};
        run.peers.uploads.on_part([&] {
            if (!dropped.exchange(true)) {
                // Widgets may be used only on their own thread, so the queued call hands the drop
                // over to the window's thread. It returns at once, and the peer can answer the
                // part while the drop is still waiting.
                QMetaObject::invokeMethod(
                    &run.main_window,
                    [&] { taken << drop_onto(&run.main_window, {sources.url("b.bin")}); },
                    Qt::QueuedConnection);
            }
        });
        const QString path = sources.dir.filePath("two chunks.bin");
        if (by_upload) {
            run.answerer.queue_file(path);
            run.ui.pushButton_2->click();
        } else {
            QVERIFY(drop_onto(&run.main_window, {QUrl::fromLocalFile(path)}));
        }
        // Three boxes: the notice about the running upload and the two that report success.
        QTRY_COMPARE(run.answerer.boxes().size(), boxes_before + 3);
        QStringList seen = run.answerer.box_texts().mid(boxes_before);
        // The window accepts the drop event even while it is busy. The refusal shows in the box,
        // not in the event.
        QCOMPARE(taken, QList<bool>{true});
        // removeAll returns how many entries it took out, so this checks that the notice came once
        // and also removes it. Where it came among the other boxes is left open.
        QCOMPARE(seen.removeAll(kBusy), 1);
        QCOMPARE(seen, (QStringList{"UPLOAD success", "Upload success"}));
        QCOMPARE(exchanges(run.peers.node_a.requests()).size(), 4);

        // Once the job has ended, a drop is taken again.
        QVERIFY(drop_onto(&run.main_window, {sources.url("b.bin")}));
        // The three boxes from before plus two for b.bin. Its exchanges start at index 4, after
        // the four of the two-part upload.
        QTRY_COMPARE(run.answerer.boxes().size(), boxes_before + 5);
        QCOMPARE(exchanges(run.peers.node_a.requests()).mid(4), one_chunk_upload("b.bin"));
    }

    // "*" opens every folder below the current item, at every level and whatever comes beside
    // it, and nothing outside that item; files stay as they were. On the root the whole tree is
    // expanded at once, below it folder by folder.
    void asteriskExpandsEveryFolderBelowTheCurrentItem_data() {
        // A row of -1 stands for the root itself; 0, 1 and 2 are its children a, j and l.txt.
        // Paths are relative to the current item, so the folder "a/b" under the root is plain "b"
        // when a is current.
        QTest::addColumn<int>("current_row");
        QTest::addColumn<QStringList>("expanded_below_current");
        QTest::newRow("root") << -1 << QStringList{"(current)", "a",     "a/b",     "a/b/d",
                                                   "a/g",       "a/g/h", "a/g/h/m", "j"};
        QTest::newRow("folder a") << 0 << QStringList{"(current)", "b", "b/d", "g", "g/h", "g/h/m"};
        QTest::newRow("folder j") << 1 << QStringList{"(current)"};
        QTest::newRow("file l") << 2 << QStringList{};
    }

    void asteriskExpandsEveryFolderBelowTheCurrentItem() {
        QFETCH(int, current_row);
        QFETCH(QStringList, expanded_below_current);
        SignedIn run;
        run.peers.node_a_reply.set(listing({"a/b/c.txt", "a/b/d/e.txt", "a/f.txt", "a/g/h/i.txt",
                                            "j/k.txt", "l.txt", "a/g/h/m/n.txt", "a/g/o.txt"}));
        double_click_row(run.ui.listView, 0);
        QTreeWidget *tree = run.ui.tree;
        QTreeWidgetItem *root = tree->topLevelItem(0);
        QVERIFY(root != nullptr);
        QTreeWidgetItem *current = root;
        // The root is opened first so that the chosen child is a visible row that can take the
        // key. With the root as the current item it stays closed, and the asterisk has to open it.
        if (current_row >= 0) {
            root->setExpanded(true);
            current = root->child(current_row);
        }
        tree->setCurrentItem(current);
        QTest::keyClick(tree, Qt::Key_Asterisk);
        QCOMPARE(expanded_paths(current), expanded_below_current);
        // The other folders below the root stay closed; the tree lays out the open rows.
        for (int row = 0; row < root->childCount() && current_row >= 0; ++row) {
            if (row != current_row) {
                QVERIFY(!root->child(row)->isExpanded());
            }
        }
        // Lays the rows out now rather than at the next paint, so the rectangle read below
        // reflects the expansion.
        tree->doItemsLayout();
        QTreeWidgetItem *deepest = current;
        // Follows the last child as long as the item is open. For folder a the walk goes from a to
        // g to o.txt, whose row exists only if both folders were opened; for the file l it stays
        // on l itself.
        while (deepest->childCount() > 0 && deepest->isExpanded()) {
            deepest = deepest->child(deepest->childCount() - 1);
        }
        QVERIFY(tree->visualItemRect(deepest).isValid());
    }

    // A chain of keys longer than the bound, each item expanded with Right in turn from the root:
    // no item opens below the bound, nor by any other key or a double-click on the item there,
    // so a full layout stays within it.
    void noExpansionPassesTheBound_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("right arrow") << "right";
        QTest::newRow("plus key") << "plus";
        QTest::newRow("asterisk") << "asterisk";
        QTest::newRow("double click") << "double click";
    }

    void noExpansionPassesTheBound() {
        QFETCH(QString, way);
        // The chain reaches 50 levels past the bound, so there are items below it that a missing
        // check would open.
        constexpr int kLevels = kMostExpandedLevels + 50;
        std::string chain = "d";
        // Starts at 1 because the string already holds the first level. The finished key has
        // kLevels parts.
        for (int level = 1; level < kLevels; ++level) {
            chain += "/d";
        }
        SignedIn run;
        run.peers.node_a_reply.set(listing({chain}));
        double_click_row(run.ui.listView, 0);
        QTreeWidget *tree = run.ui.tree;
        QTreeWidgetItem *root = tree->topLevelItem(0);
        QVERIFY(root != nullptr);
        tree->setCurrentItem(root);
        // Presses Right on each item that has a child, and goes on past the bound to the end of
        // the chain. The count below shows that the keys pressed further down opened nothing above
        // them either.
        for (QTreeWidgetItem *item = root; item->childCount() > 0; item = item->child(0)) {
            tree->setCurrentItem(item);
            QTest::keyClick(tree, Qt::Key_Right);
        }
        tree->setCurrentItem(at_bound_of(root));
        QTreeWidgetItem *deepest_open = root;
        // Starts at 1 because the root is the first open level. With a bound of 3, the root and
        // two levels below it would be open, and the item at depth 3 would be the closed one,
        // which is also where at_bound_of(root) ends.
        for (int level = 1; level < kMostExpandedLevels; ++level) {
            deepest_open = deepest_open->child(0);
        }
        QTreeWidgetItem *at_bound = deepest_open->child(0);
        QCOMPARE(expanded_levels(root), kMostExpandedLevels);

        if (way == "right") {
            QTest::keyClick(tree, Qt::Key_Right);
        } else if (way == "plus") {
            QTest::keyClick(tree, Qt::Key_Plus);
        } else if (way == "asterisk") {
            QTest::keyClick(tree, Qt::Key_Asterisk);
        } else {
            // The item has to be scrolled into view, or its rectangle would lie outside the
            // viewport and the clicks would miss it.
            tree->scrollToItem(at_bound);
            const QPoint point = tree->visualItemRect(at_bound).center();
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, point);
            QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, point);
        }
        QVERIFY(!at_bound->isExpanded());
        QCOMPARE(expanded_levels(root), kMostExpandedLevels);
        // The item still has its child: the levels past the bound are in the tree, just not
        // opened.
        QCOMPARE(at_bound->childCount(), 1);
        // The bound is one level, not a wall for its neighbours: collapsing and expanding the
        // item above it works as before.
        tree->collapseItem(deepest_open);
        tree->expandItem(deepest_open);
        QVERIFY(deepest_open->isExpanded());
        tree->doItemsLayout();
        QVERIFY(tree->visualItemRect(at_bound).isValid());
    }

    // One key of 200,000 levels: Qt deletes items and lays out expanded items one call per
    // level, which ended the process when the tree was replaced or the window went. The tree
    // is shown, expanded with "*" from its root, kept through a failed listing, replaced by
    // another node's listing, shown and expanded again, and the windows closed and destroyed
    // as at the end of a run.
    void aKeyTwoHundredThousandLevelsDeepEndsNothing() {
        constexpr int kLevels = 200000;
        std::string deep_key = "d";
        for (int level = 1; level < kLevels; ++level) {
            deep_key += "/d";
        }
        Peers peers;
        peers.node_a_reply.set(listing({deep_key}));
        ModalAnswerer answerer;
        // Held by pointer so that the windows can be destroyed at a chosen point inside the test,
        // while the peers and the answerer still exist. The references unpacked from it below must
        // not be used after the reset.
        auto windows = std::make_unique<ClientWindows>();
        wire_windows(*windows);
        auto &[ui, main_window, login_window, login_ui] = *windows;
        emit login_ui.loginSucceeded();
        QVERIFY(main_window.isVisible());
        StdoutCapture capture;

        const auto show_and_expand = [&] {
            double_click_row(ui.listView, 0);
            QCOMPARE(ui.tree->topLevelItemCount(), 1);
            // chain_depth loops instead of recursing, so the measurement itself can cope with
            // 200,000 levels. The full depth has to be in the tree, although far fewer levels are
            // opened.
            QCOMPARE(chain_depth(ui.tree->topLevelItem(0)), kLevels);
            QTreeWidgetItem *root = ui.tree->topLevelItem(0);
            // Clicking the root makes it the current item, the one the asterisk acts on.
            QTest::mouseClick(ui.tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                              ui.tree->visualItemRect(root).center());
            QCOMPARE(ui.tree->currentItem(), root);
            QTest::keyClick(ui.tree, Qt::Key_Asterisk);
            QCoreApplication::processEvents();
            QCOMPARE(expanded_levels(root), kMostExpandedLevels);
            // The view took in the expanded levels: an item far down has a row.
            QTreeWidgetItem *item = root;
            // Depth 100 has a row only if the hundred items above it, the root included, are open,
            // so this needs kMostExpandedLevels to be at least 100.
            for (int level = 0; level < 100; ++level) {
                item = item->child(0);
            }
            ui.tree->scrollToItem(item);
            QVERIFY(ui.tree->visualItemRect(item).isValid());
        };
        show_and_expand();

        // The same 500 the second node starts with, set again so that the step does not depend on
        // the default.
        peers.node_b_reply.set(PeerReply::json(500, "{}"));
        double_click_row(ui.listView, 1);
        QCOMPARE(chain_depth(ui.tree->topLevelItem(0)), kLevels);

        peers.node_b_reply.set(listing({"only"}));
        // A good listing now replaces the deep tree while it is expanded, so its 200,000 levels
        // have to be deleted here.
        double_click_row(ui.listView, 1);
        QCOMPARE(outline(ui.tree), QStringList({R"("local")", R"(  "only")"}));

        show_and_expand();
        QVERIFY(main_window.close());
        QVERIFY(!main_window.isVisible());
        // Destroys the windows with the deep tree still in them, the second place where the whole
        // chain is deleted. Reaching the next line is part of the check.
        windows.reset();
        // One box for each of the four selections: two on row 0 and two on row 1, the one with the
        // failed listing included.
        QCOMPARE(answerer.boxes().size(), 4);
    }
};

// Creates the QApplication and runs the slots. The class has Q_OBJECT and is defined in a source
// file, so the generated .moc file has to be included after it.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"

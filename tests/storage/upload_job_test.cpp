#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "core/settings.h"
#include "multipart.h"
#include "storage/upload_job.h"
#include "support/gui/modal_answerer.h"
#include "support/stdout_capture.h"
#include "support/tls_peer.h"

namespace {

using testing_support::ModalAnswerer;
using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::StdoutCapture;
using testing_support::TlsPeer;

constexpr qint64 kMiB = 1024 * 1024;
// The expected part numbers, offsets and dialog maximum in the tests all follow from this size,
// 4194304 bytes. The 64-bit type keeps products with a chunk number from being computed in int.
constexpr qint64 kChunk = 4 * kMiB;
const std::string kToken = "tok-upload-71c2";
// The length is given because the text holds a NUL: 19 characters, CR, LF, NUL and 4 more make 26.
// Built from the bare literal, the array would stop at the NUL and the comparison afterwards would
// miss a changed tail.
const QByteArray kUsersFile("the user's own file\r\n\0kept", 26);

// The values described with `fault_at` take effect only in the reply to that part; no_upload_id
// and the completion values act on their own exchange whatever `fault_at` is.
enum class Fault {
    none,
    no_upload_id,         // the create reply names no upload id
    part_status_500,      // at part `fault_at`
    part_no_reply,        // the connection breaks in the reply to part `fault_at`
    cancel,               // Cancel pressed while part `fault_at` is in transfer
    cancel_and_500,       // both: Cancel pressed while part `fault_at` fails
    completion_no_reply,  // the connection closes before any reply to the completion
    completion_4mib,      // the completion answered 200 with a body of 4 MiB
    completion_endless,   // the completion answered 200 with a body that does not end
    file_grows,           // 3 MiB appended while part `fault_at` is in transfer
    file_shrinks,         // cut to 4 MiB + 10 bytes while part `fault_at` is in transfer
    staging_vanishes,     // the staging file of part `fault_at` removed while it is in transfer
};

enum class WorkDir {
    fresh,               // an empty directory
    removed,             // removed after the job's process moved into it: nothing can be created
    staging_name_taken,  // holds a file of the first staging file's name
};

// The tests fill this by position, as in {size, name, node, workdir, fault, fault_at}, so a new
// field belongs at the end, with a default, or those lists shift their values to the wrong fields.
struct Scenario {
    qint64 size = 0;
    QString name = "data.bin";
    // Becomes the selected node address; an empty string stands for no node being selected.
    QString node = "127.0.0.1";
    WorkDir workdir = WorkDir::fresh;
    Fault fault = Fault::none;
    // Part numbers start at 1, so the default 0 matches no part.
    int fault_at = 0;
    int uploads = 1;     // UPLOAD presses
    bool choose = true;  // whether the file dialog is answered with the file or cancelled
};

// A progress dialog as it came up.
struct DialogView {
    bool parented_to_main_window = false;
    QString title;
    QString label;
    QString cancel_text;
    Qt::WindowModality modality = Qt::NonModal;
    int minimum = -1;
    int maximum = -1;
    bool on_top = false;
    QString bar_name;  // the progress bar's accessible name
};

// The working directory as the node saw it while a part was in transfer.
struct StagingView {
    // One of these is recorded per PUT, before the reply goes out, so the job still waits for the
    // answer and has not yet removed its staging file.
    int part = 0;
    QStringList entries;
    QByteArray bytes;
};

// DialogWatch writes `views` and `values` while the upload runs; run_upload fills the rest. The
// object must therefore outlive the watch that refers to it.
struct Run {
    QString source;
    QByteArray original;       // the file as the job found it
    QByteArray final_content;  // the file after the job
    QList<ModalAnswerer::Box> boxes;
    QList<ModalAnswerer::FileDialog> file_dialogs;
    // Runs parallel to `boxes`, one entry per box, as does the list of visibility flags below.
    QList<int> dialogs_at_box;        // progress dialogs that existed when each box came up
    QList<bool> dialog_shown_at_box;  // whether one of them was visible then
    std::vector<ReceivedRequest> requests;
    int connections = 0;
    std::vector<std::string> lines;
    std::vector<DialogView> views;
    QList<int> values;  // every value the job gave its progress dialog
    std::vector<StagingView> staged;
    QStringList left_behind;        // the working directory afterwards
    // Empty when there is no such file, because read_file does not tell a missing file from an
    // empty one.
    QByteArray first_staging_name;  // what a file named as chunk 1's staging file held afterwards
    int dialogs_after = 0;
};

// Fills whole 32-bit words first, then the 0 to 3 bytes left over. For 4194305 bytes that is
// 1048576 words and one single byte at index 4194304. The size must fit an int.
QByteArray random_bytes(qint64 size) {
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          static_cast<qsizetype>(size / 4));
    // Without this loop the tail would keep the indeterminate contents that Qt::Uninitialized
    // leaves.
    for (qint64 i = size / 4 * 4; i < size; ++i) {
        bytes[static_cast<int>(i)] = static_cast<char>(QRandomGenerator::global()->generate());
    }
    return bytes;
}

// A failed check returns from this function only; the caller runs on with the test marked as
// failed.
void write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), static_cast<qint64>(bytes.size()));
}

// Gives an empty array when the file cannot be opened. It uses no test macros, as it is also
// called on the peer's threads.
QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and system entries count too, so a stray dot file would show up in the comparisons. A
// directory that no longer exists gives an empty list, which is what the run with the removed
// directory expects.
QStringList entries_of(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                               QDir::System);
}

// The values are listed in the order of DialogView's fields, and both must change together. The
// button and the bar are found as children, since QProgressDialog has no getters for them.
DialogView view_of(QProgressDialog *dialog, QWidget *window) {
    auto *cancel = dialog->findChild<QPushButton *>();
    return {dialog->parentWidget() == window,
            dialog->windowTitle(),
            dialog->labelText(),
            cancel != nullptr ? cancel->text() : QString(),
            dialog->windowModality(),
            dialog->minimum(),
            dialog->maximum(),
            dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint),
            dialog->findChild<QProgressBar *>()->accessibleName()};
}

// Sees every progress dialog that comes up, as it is shown, and the values it is given from then
// on. An application event filter sees the show event, which is sent at once, not queued.
class DialogWatch : public QObject {
  public:
    // The filter sits on the application because the dialog is created inside the job, where no
    // pointer to it can be had beforehand.
    DialogWatch(QWidget *window, Run &run) : window_(window), run_(run) {
        qApp->installEventFilter(this);
    }
    ~DialogWatch() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject *object, QEvent *event) override {
        auto *dialog = qobject_cast<QProgressDialog *>(object);
        // A dialog shown again is skipped; a second connection to its bar would record each later
        // value twice.
        if (event->type() == QEvent::Show && dialog != nullptr && !seen_.contains(dialog)) {
            seen_.append(dialog);
            run_.views.push_back(view_of(dialog, window_));
            // valueChanged fires only when the bar's value really changes, so setting the same
            // value again adds no entry. Passing `this` as context ends the connection with the
            // watch.
            connect(dialog->findChild<QProgressBar *>(), &QProgressBar::valueChanged, this,
                    [this](int value) { run_.values.append(value); });
        }
        // Returning false lets the event go on to its receiver; the watch only looks.
        return false;
    }

  private:
    QWidget *window_;
    Run &run_;
    QList<QObject *> seen_;
};

// A storage node that answers the upload exchanges and misbehaves as the scenario says. Runs on
// the peer's threads; what it does to the GUI it queues into the GUI thread, where the job lets
// it through only between chunks.
class ScriptedNode {
  public:
    ScriptedNode(const Scenario &scenario, QString source, QString workdir, QMainWindow *window)
        : scenario_(scenario),
          source_(std::move(source)),
          workdir_(std::move(workdir)),
          window_(window) {}

    // Tells the exchanges apart by their shape: a POST ending in a bare "&upload_id" is the
    // create, a PUT is a part, and whatever remains is taken as the completion.
    PeerReply answer(const ReceivedRequest &request) {
        const std::string &target = request.target;
        // The completion carries "&upload_id=up-1" and so does not end in the 10 characters
        // compared here. The length test comes first because the subtraction is unsigned and would
        // wrap on a shorter target.
        if (request.method == "POST" && target.size() >= 10 &&
            target.compare(target.size() - 10, 10, "&upload_id") == 0) {
            // The body is no JSON, and the matching table row expects the job to report exactly
            // that.
            if (scenario_.fault == Fault::no_upload_id) {
                return PeerReply::json(500, "<html>Internal Server Error</html>");
            }
            // Replies are made on the peer's threads, so the counter needs the lock. Ids run up-1,
            // up-2 and so on within one node, which lets a test see which create an upload used.
            std::lock_guard<std::mutex> lock(mutex_);
            return PeerReply::json(200,
                                   R"({"upload_id": "up-)" + std::to_string(++creates_) + R"("})");
        }
        if (request.method == "PUT") {
            // "part_number=" has 12 characters, so the number starts 12 places after the match:
            // "...&part_number=3" gives 3.
            return answer_part(std::stoi(target.substr(target.rfind("part_number=") + 12)));
        }
        PeerReply done = PeerReply::json(200, R"({"location": "/stored/data.bin"})");
        if (scenario_.fault == Fault::completion_no_reply) {
            done.fault = PeerReply::Fault::hang_up;
        } else if (scenario_.fault == Fault::completion_4mib) {
            // Blanks after a JSON value keep it valid JSON, so only the length of this body is
            // unusual.
            done.body.resize(4 * kMiB, ' ');
        } else if (scenario_.fault == Fault::completion_endless) {
            done.fault = PeerReply::Fault::endless_body;
            done.stall_for = std::chrono::milliseconds(50);
        }
        return done;
    }

    // Returns a copy made under the lock, so the caller can keep it without caring about later
    // parts.
    std::vector<StagingView> staged() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return staged_;
    }

  private:
    // Records the working directory first and plays the fault afterwards. The other order would
    // let a fault such as staging_vanishes spoil the record of its own part.
    PeerReply answer_part(int n) {
        {
            // The block releases the lock before any fault is played, so it covers just the
            // snapshot.
            std::lock_guard<std::mutex> lock(mutex_);
            staged_.push_back({n, entries_of(workdir_), read_file(staged_file(n))});
        }
        // Part 2 gets the etag "e2"; completion_text builds the same etags, so the two must agree.
        PeerReply reply = PeerReply::json(200, R"({"etag": "e)" + std::to_string(n) + R"("})");
        if (n != scenario_.fault_at) {
            return reply;
        }
        switch (scenario_.fault) {
            case Fault::part_status_500:
                // The etag is there on purpose: the status alone has to make the part fail.
                return PeerReply::json(500, R"({"etag": "e"})");
            case Fault::part_no_reply:
                reply.fault = PeerReply::Fault::close_mid_body;
                break;
            case Fault::cancel:
                // The reply stays a normal 200, so this part succeeds and Cancel can only take
                // effect before the next chunk.
                press_cancel();
                break;
            case Fault::cancel_and_500:
                // The press is queued before the failing reply goes out, so the job meets both
                // conditions for the same chunk.
                press_cancel();
                return PeerReply::json(500, "{}");
            case Fault::file_grows: {
                QFile file(source_);
                if (file.open(QIODevice::Append)) {
                    // The added bytes lie beyond the size the job took at the start and must not
                    // reach the node.
                    file.write(QByteArray(static_cast<int>(3 * kMiB), 'g'));
                }
                break;
            }
            case Fault::file_shrinks:
                // With a 10 MiB file this leaves part 2 only 10 bytes and part 3 none.
                QFile::resize(source_, kChunk + 10);
                break;
            case Fault::staging_vanishes:
                // The bytes were already sent, so only the job's own removal of the file fails.
                QFile::remove(staged_file(n));
                break;
            default:
                break;
        }
        return reply;
    }

    // Must give the name the job uses for its staging file, for example "c_1data.bin" for part 1;
    // staging_name builds the same name for the checks.
    QString staged_file(int n) const {
        return workdir_ + "/c_" + QString::number(n) + scenario_.name;
    }

    // Queued into the GUI thread, as a click on the button would be.
    void press_cancel() {
        QMetaObject::invokeMethod(
            window_,
            [window = window_] {
                // The dialog is looked up when the GUI thread runs this, not when the press is
                // queued. If it has closed by then, nothing is found and the press has no effect.
                if (auto *dialog = window->findChild<QProgressDialog *>()) {
                    dialog->cancel();
                }
            },
            Qt::QueuedConnection);
    }

    // The const members are read from the peer's threads without a lock; the mutex guards
    // `staged_` and `creates_`, which change during the run.
    const Scenario scenario_;
    const QString source_;
    const QString workdir_;
    QMainWindow *const window_;
    mutable std::mutex mutex_;
    std::vector<StagingView> staged_;
    int creates_ = 0;
};

// UPLOAD in a main window, with the node at the selected address, in a working directory of its
// own, every box and file dialog answered.
void run_upload(const Scenario &scenario, Run &run) {
    // Source and working directory are kept apart, so the source file does not turn up in the
    // listings of the working directory.
    QTemporaryDir source_dir;
    QTemporaryDir work_parent;
    QVERIFY(source_dir.isValid() && work_parent.isValid());
    run.source = source_dir.filePath(scenario.name);
    run.original = random_bytes(scenario.size);
    write_file(run.source, run.original);
    // The directory to be removed is a child, so the temporary parent still exists and cleans up
    // after itself.
    const QString workdir =
        scenario.workdir == WorkDir::removed ? work_parent.filePath("gone") : work_parent.path();
    QVERIFY(QDir().mkpath(workdir));
    if (scenario.workdir == WorkDir::staging_name_taken) {
        write_file(workdir + "/c_1" + scenario.name, kUsersFile);
    }
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workdir));
    if (scenario.workdir == WorkDir::removed) {
        // The process stays in the deleted directory, where creating a file fails with "No such
        // file or directory". Removing it before setCurrent would make the change of directory
        // fail instead.
        QVERIFY(QDir().rmdir(workdir));
    }
    client_state().gl_ipfs_url = scenario.node.toStdString();

    QMainWindow window;
    window.show();
    // Declared before the peer and thus destroyed after it, because the peer's handler holds a
    // reference to this node.
    ScriptedNode node(scenario, run.source, workdir, &window);
    DialogWatch watch(&window, run);
    {
        TlsPeer peer("127.0.0.1",
                     static_cast<std::uint16_t>(std::stoi(std::string(Config::ipfs_port))));
        peer.on_request([&node](const ReceivedRequest &request) { return node.answer(request); });
        ModalAnswerer answerer;
        // One answer is queued per press; an empty path stands for a cancelled file dialog.
        for (int i = 0; i < scenario.uploads; ++i) {
            answerer.queue_file(scenario.choose ? run.source : QString());
        }
        // Called as each box comes up, so it sees whether the progress dialog was still there, and
        // still visible, at that moment.
        answerer.on_box([&](const ModalAnswerer::Box &) {
            const auto dialogs = window.findChildren<QProgressDialog *>();
            run.dialogs_at_box.append(dialogs.size());
            run.dialog_shown_at_box.append(std::any_of(dialogs.begin(), dialogs.end(),
                                                       [](QWidget *d) { return d->isVisible(); }));
        });
        {
            // Capturing starts only now, so the lines are those written during the uploads. They
            // are fetched before the capture ends with its block.
            StdoutCapture capture;
            for (int i = 0; i < scenario.uploads; ++i) {
                // The results are read right after the loop with no further wait, so this relies
                // on choose_file returning only once the upload is over.
                choose_file(&window);
            }
            run.lines = capture.lines();
        }
        run.boxes = answerer.boxes();
        run.file_dialogs = answerer.file_dialogs();
        // Counts dialogs that still exist, hidden ones included, so a dialog that was merely
        // closed and kept would show here.
        run.dialogs_after = window.findChildren<QProgressDialog *>().size();
        run.requests = peer.requests();
        run.connections = peer.connections();
    }
    run.staged = node.staged();
    // Put back before the temporary directories are deleted, so that later runs do not start from
    // a directory that is gone.
    QVERIFY(QDir::setCurrent(previous));
    // Read after any growing or shrinking, since expected_chunk needs the changed contents next to
    // the original size.
    run.final_content = read_file(run.source);
    run.left_behind = entries_of(workdir);
    run.first_staging_name = read_file(workdir + "/c_1" + scenario.name);
}

QString staging_name(int n, const QString &name) {
    return "c_" + QString::number(n) + name;
}

// Chunk n as the job must have read it: within the size taken at the start, and within what the
// file held when the chunk was read (it changes, if at all, before part 2 is read).
QByteArray expected_chunk(const Run &run, int n) {
    // For a 10 MiB file cut to 4194314 bytes, chunk 2 runs from 4194304 to the smallest of
    // 8388608, 10485760 and 4194314, so 10 bytes. Chunk 3 would start at 8388608, past that end,
    // and is empty.
    const qint64 start = (n - 1) * kChunk;
    const qint64 end = std::min({start + kChunk, static_cast<qint64>(run.original.size()),
                                 static_cast<qint64>(run.final_content.size())});
    return end > start
               ? run.final_content.mid(static_cast<int>(start), static_cast<int>(end - start))
               : QByteArray();
}

// The text is compared character by character, so the blanks after colons and commas count. Parts
// {1, 2} give two objects with "e1" and "e2"; an empty list gives {"parts": []}.
std::string completion_text(const QList<int> &parts) {
    std::string text = R"({"parts": [)";
    for (int i = 0; i < parts.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::string(R"({"part_number": )") +
                std::to_string(parts[i]) + R"(, "etag": "e)" + std::to_string(parts[i]) + R"("})";
    }
    return text + "]}";
}

// A body that is not exactly one part gives a marker text, so the caller's comparison fails
// instead of reading a part that is not there.
std::string part_data(const ReceivedRequest &request) {
    const auto parts =
        storage_test::parse_multipart(request.header("Content-Type").value_or(""), request.body);
    return parts && parts->size() == 1 ? parts->front().data : std::string("<not one part>");
}

}  // namespace

// Lets the test table carry these enums as columns. The macro has to stand outside any namespace,
// so it comes after the unnamed one closes.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(WorkDir)

class UploadJobTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before the tests. The token is set to a recognisable text so that outcomes() can
    // search the written lines for it.
    void initTestCase() { client_state().gl_access_token = kToken; }

    void outcomes_data();
    void outcomes();
    void lines_of_a_two_chunk_upload();
    void ten_random_mib_arrive_whole_over_one_connection();
    void a_cancelled_file_dialog_does_nothing();
    void each_upload_has_its_own_create_exchange();
};

// Each row streams its values in the order of the columns below and with exactly their types,
// hence the explicit qint64(0) and QList<int>{}; QtTest stops at a mismatch.
void UploadJobTest::outcomes_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("encoded");  // the name as the addresses carry it
    QTest::addColumn<QString>("node");
    QTest::addColumn<WorkDir>("workdir");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("fault_at");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QList<int>>("parts");  // the parts the node received, in order
    QTest::addColumn<bool>("completion");
    QTest::addColumn<QList<int>>("values");  // the values the progress dialog was given
    QTest::addColumn<QString>("line");       // a diagnostic line the job must write

    const QString plain = "data.bin";
    const QString ip = "127.0.0.1";
    // The first text ends the chunk phase and the second the whole upload. A run that fails before
    // the chunk phase shows one box only, and outcomes() uses the number of boxes to tell the two
    // cases apart.
    const QStringList success = {"UPLOAD success", "Upload success"};
    auto failed_at = [](int n) {
        return QStringList{"Upload failed at chunk : " + QString::number(n), "Upload Failed"};
    };
    const QStringList cancelled = {"Upload Canceled", "Upload Failed"};

    // No part is sent, yet the chunk phase and the completion still take place, with an empty list
    // of parts.
    QTest::newRow("empty file") << qint64(0) << plain << QByteArray("data.bin") << ip
                                << WorkDir::fresh << Fault::none << 0 << success << QList<int>{}
                                << true << QList<int>{} << R"({"parts": []})";
    // On the exact boundary there must be one part, with no empty second one behind it.
    QTest::newRow("exactly 4 MiB")
        << kChunk << plain << QByteArray("data.bin") << ip << WorkDir::fresh << Fault::none << 0
        << success << QList<int>{1} << true << QList<int>{1} << "to : 4194304";
    QTest::newRow("4 MiB + 1 byte")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh << Fault::none << 0
        << success << QList<int>{1, 2} << true << QList<int>{1, 2} << "from : 4194304";
    QTest::newRow("10 MiB") << 10 * kMiB << plain << QByteArray("data.bin") << ip << WorkDir::fresh
                            << Fault::none << 0 << success << QList<int>{1, 2, 3} << true
                            << QList<int>{1, 2, 3} << "to : 10485760";
    QTest::newRow("status 500 at chunk 3")
        << 10 * kMiB << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::part_status_500 << 3 << failed_at(3) << QList<int>{1, 2, 3} << false
        << QList<int>{1, 2, 3} << "failed";
    QTest::newRow("no reply at chunk 3")
        << 10 * kMiB << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::part_no_reply << 3 << failed_at(3) << QList<int>{1, 2, 3} << false
        << QList<int>{1, 2, 3} << "finish";
    // 16777217 bytes make five chunks; the press during part 2 must keep parts 3 to 5 and the
    // completion from being sent.
    QTest::newRow("Cancel during chunk 2 of 5")
        << 4 * kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::cancel << 2 << cancelled << QList<int>{1, 2} << false << QList<int>{1, 2}
        << "finish";
    // When both happen for one chunk, the boxes must speak of the cancelling, not of the failed
    // chunk.
    QTest::newRow("Cancel during a chunk that fails")
        << 10 * kMiB << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::cancel_and_500 << 2 << cancelled << QList<int>{1, 2} << false << QList<int>{1, 2}
        << "failed";
    // No chunk follows at which the press could take effect, so the upload completes as usual.
    QTest::newRow("Cancel during the last chunk")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh << Fault::cancel
        << 2 << success << QList<int>{1, 2} << true << QList<int>{1, 2} << "finish";
    QTest::newRow("no node selected")
        << kChunk << plain << QByteArray("") << "" << WorkDir::fresh << Fault::none << 0
        << QStringList{"Upload Failed"} << QList<int>{} << false << QList<int>{}
        << "request exception: no node selected";
    QTest::newRow("create without an upload id")
        << kChunk << plain << QByteArray("data.bin") << ip << WorkDir::fresh << Fault::no_upload_id
        << 0 << QStringList{"Upload Failed"} << QList<int>{} << false << QList<int>{}
        << "request exception: the reply body is not JSON text";
    // `completion` is true because the request does arrive; just the reply is missing. The chunk
    // phase has already reported success by then, so only the second box changes.
    QTest::newRow("completion without reply")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::completion_no_reply << 0 << QStringList{"UPLOAD success", "Upload Failed"}
        << QList<int>{1, 2} << true << QList<int>{1, 2} << "finish";
    // The completion's status decides; its body is not read.
    QTest::newRow("completion with a body of 4 MiB")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::completion_4mib << 0 << success << QList<int>{1, 2} << true << QList<int>{1, 2}
        << "200";
    QTest::newRow("completion with a body that does not end")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::completion_endless << 0 << success << QList<int>{1, 2} << true << QList<int>{1, 2}
        << "200";
    // The progress value 1 is expected although no part is sent: the dialog is given the chunk's
    // number before the transfer.
    QTest::newRow("working directory cannot be written")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::removed << Fault::none
        << 0 << failed_at(1) << QList<int>{} << false << QList<int>{1}
        << "cannot create ./c_1data.bin: No such file or directory";
    // The job has to refuse an existing name rather than overwrite it, as outcomes() checks that
    // the file keeps its bytes.
    QTest::newRow("staging file name already taken")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::staging_name_taken
        << Fault::none << 0 << failed_at(1) << QList<int>{} << false << QList<int>{1}
        << "cannot create ./c_1data.bin: File exists";
    // The literal is split after \xBC because the following "b" is a hex digit and would be read
    // as part of the escape. The address carries each UTF-8 byte percent-encoded, so C3 BC becomes
    // %C3%BC and a blank %20.
    QTest::newRow("name with blanks and letters beyond ASCII")
        << kChunk + 1
        << QString::fromUtf8(
               "mein Bericht \xC3\xBC"
               "ber \xC3\x96lpreise.bin")
        << QByteArray("mein%20Bericht%20%C3%BCber%20%C3%96lpreise.bin") << ip << WorkDir::fresh
        << Fault::none << 0 << success << QList<int>{1, 2} << true << QList<int>{1, 2} << "finish";
    // A staging file that cannot be removed is reported in a line but does not fail the upload.
    QTest::newRow("staging file gone before its removal")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::staging_vanishes << 1 << success << QList<int>{1, 2} << true << QList<int>{1, 2}
        << "cannot remove ./c_1data.bin: No such file or directory";
    // The upload ends at the size taken at the start, so part 2 stays one byte long, from 4194304
    // to 4194305.
    QTest::newRow("file grows during the upload")
        << kChunk + 1 << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::file_grows << 1 << success << QList<int>{1, 2} << true << QList<int>{1, 2}
        << "to : 4194305";
    // The number of chunks also stays as at the start: part 3 is still sent, with no bytes in it.
    QTest::newRow("file shrinks during the upload")
        << 10 * kMiB << plain << QByteArray("data.bin") << ip << WorkDir::fresh
        << Fault::file_shrinks << 1 << success << QList<int>{1, 2, 3} << true << QList<int>{1, 2, 3}
        << "to : 10485760";
}

void UploadJobTest::outcomes() {
    QFETCH(qint64, size);
    QFETCH(QString, name);
    QFETCH(QByteArray, encoded);
    QFETCH(QString, node);
    QFETCH(WorkDir, workdir);
    QFETCH(Fault, fault);
    QFETCH(int, fault_at);
    QFETCH(QStringList, boxes);
    QFETCH(QList<int>, parts);
    QFETCH(bool, completion);
    QFETCH(QList<int>, values);
    QFETCH(QString, line);

    Run run;
    run_upload({size, name, node, workdir, fault, fault_at}, run);
    // A check that failed inside run_upload returned only from there and may have left the Run
    // half filled, so the checks below would compare unset values.
    if (QTest::currentTestFailed()) {
        return;
    }

    // The information boxes in order: no parent, title "Info", one button; the progress dialog
    // existed for the boxes of a chunk phase and was closed before each of them.
    QStringList texts;
    for (const ModalAnswerer::Box &box : run.boxes) {
        texts << box.text;
        QCOMPARE(box.title, QString("Info"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QVERIFY(!box.has_parent);
        QCOMPARE(box.buttons.size(), 1);
    }
    QCOMPARE(texts, boxes);
    // Two boxes mean the chunk phase ran, and then the one dialog still exists, though hidden, at
    // both of them; a single box means no dialog was made.
    QCOMPARE(run.dialogs_at_box, QVector<int>(boxes.size(), boxes.size() == 2 ? 1 : 0).toList());
    QCOMPARE(run.dialog_shown_at_box, QVector<bool>(boxes.size(), false).toList());
    QCOMPARE(run.dialogs_after, 0);

    // The exchanges the node received: create, the parts in order, the completion or not.
    QStringList expected;
    // Without a node nothing can be sent, so the expected list stays empty.
    if (!node.isEmpty()) {
        const QString base = "/mp/" + QString::fromLatin1(encoded);
        expected << "POST " + base + "?file=" + encoded + "&content_type=NoneType&upload_id";
        for (int n : parts) {
            // The id is always up-1 here, since each run has a new node and makes one upload.
            expected << "PUT " + base + "?upload_id=up-1&part_number=" + QString::number(n);
        }
        if (completion) {
            expected << "POST " + base + "?file=" + encoded +
                            "&content_type=NoneType&upload_id=up-1";
        }
    }
    QStringList received;
    for (const ReceivedRequest &request : run.requests) {
        received << QString::fromStdString(request.method + " " + request.target);
    }
    QCOMPARE(received, expected);

    // Each part carries its chunk under its staging file's name; while it was in transfer its
    // staging file, holding the same bytes, was the only file in the working directory.
    QCOMPARE(static_cast<int>(run.staged.size()), parts.size());
    for (int i = 0; i < parts.size(); ++i) {
        // Request 0 is the create, so part i of the list is request i + 1.
        const ReceivedRequest &request = run.requests[static_cast<std::size_t>(i) + 1];
        const auto form = storage_test::parse_multipart(request.header("Content-Type").value_or(""),
                                                        request.body);
        QVERIFY(form && form->size() == 1);
        const QString staged = staging_name(parts[i], name);
        QCOMPARE(QString::fromStdString(form->front().header_lines.at(0)),
                 "Content-Disposition: form-data; name=\"\"; filename=\"" + staged + "\"");
        const QByteArray chunk = expected_chunk(run, parts[i]);
        QVERIFY2(QByteArray::fromStdString(form->front().data) == chunk,
                 qPrintable(QString("part %1 does not carry its chunk").arg(parts[i])));
        QCOMPARE(run.staged[static_cast<std::size_t>(i)].part, parts[i]);
        // Being the only entry also proves that the staging file of the chunk before was removed
        // before this part was sent.
        QCOMPARE(run.staged[static_cast<std::size_t>(i)].entries, QStringList{staged});
        QVERIFY(run.staged[static_cast<std::size_t>(i)].bytes == chunk);
    }
    if (completion) {
        QCOMPARE(run.requests.back().body, completion_text(parts));
    }

    // The progress dialog, made for the chunk phase only, as it came up, and its values.
    QCOMPARE(static_cast<int>(run.views.size()), boxes.size() == 2 ? 1 : 0);
    for (const DialogView &view : run.views) {
        QVERIFY(view.parented_to_main_window);
        QCOMPARE(view.title, QString("UPLOAD"));
        QCOMPARE(view.label, QString("Processing..."));
        QCOMPARE(view.cancel_text, QString("Cancel"));
        QCOMPARE(view.modality, Qt::WindowModal);
        QCOMPARE(view.minimum, 0);
        // Rounds up to whole chunks: 4194304 bytes give 1, 4194305 give 2, and an empty file gives
        // 0.
        QCOMPARE(view.maximum, static_cast<int>((size + kChunk - 1) / kChunk));
        QVERIFY(view.on_top);
        QCOMPARE(view.bar_name, QString("Upload progress"));
    }
    QCOMPARE(run.values, values);

    // Nothing of the job is left in the working directory; a file that was there is untouched.
    if (workdir == WorkDir::staging_name_taken) {
        QCOMPARE(run.left_behind, QStringList{staging_name(1, name)});
        QCOMPARE(run.first_staging_name, kUsersFile);
    } else {
        QCOMPARE(run.left_behind, QStringList{});
    }

    // The row's text must equal a whole line; finding it inside a longer one is not enough.
    QVERIFY2(std::find(run.lines.begin(), run.lines.end(), line.toStdString()) != run.lines.end(),
             qPrintable(line));
    // The access token must not appear anywhere in the output, not even within a line.
    for (const std::string &written : run.lines) {
        QVERIFY(written.find(kToken) == std::string::npos);
    }
}

void UploadJobTest::lines_of_a_two_chunk_upload() {
    Run run;
    run_upload({kChunk + 1}, run);
    const std::string node = "https://127.0.0.1:" + std::string(Config::ipfs_port);
    // Fixes the complete output and its order. For each chunk come its start, its end, which is
    // exclusive, and the bytes read: 4194305 - 4194304 = 1 for the second. The address and the
    // reply status follow.
    const std::vector<std::string> expected = {
        run.source.toStdString(),
        node + "/mp/data.bin?file=data.bin&content_type=NoneType&upload_id",
        "200",
        "up-1",
        "from : 0",
        "to : 4194304",
        "4194304",
        node + "/mp/data.bin?upload_id=up-1&part_number=1",
        "200",
        "from : 4194304",
        "to : 4194305",
        "1",
        node + "/mp/data.bin?upload_id=up-1&part_number=2",
        "200",
        R"({"parts": [{"part_number": 1, "etag": "e1"}, {"part_number": 2, "etag": "e2"}]})",
        "200",
        "finish"};
    QCOMPARE(run.lines, expected);
}

void UploadJobTest::ten_random_mib_arrive_whole_over_one_connection() {
    Run run;
    run_upload({10 * kMiB}, run);
    // The create, three parts and the completion make 5, so the parts are requests 1 to 3.
    QCOMPARE(run.requests.size(), std::size_t(5));
    std::string received;
    for (std::size_t i = 1; i <= 3; ++i) {
        received += part_data(run.requests[i]);
    }
    QVERIFY(QByteArray::fromStdString(received) == run.original);
    // All five exchanges have to share one connection; opening a new one per chunk would raise
    // this count.
    QCOMPARE(run.connections, 1);
}

void UploadJobTest::a_cancelled_file_dialog_does_nothing() {
    Run run;
    Scenario cancelled{kChunk};
    // Makes run_upload queue an empty path, which cancels the file dialog; the file itself still
    // exists.
    cancelled.choose = false;
    run_upload(cancelled, run);
    QCOMPARE(run.file_dialogs.size(), 1);
    QCOMPARE(run.file_dialogs[0].caption, QString("ChooseFile"));
    QCOMPARE(run.file_dialogs[0].filters, QStringList{"All files(*.*)"});
    QVERIFY(!run.file_dialogs[0].has_parent);
    QVERIFY(run.boxes.isEmpty());
    QVERIFY(run.lines.empty());
    QVERIFY(run.requests.empty());
}

void UploadJobTest::each_upload_has_its_own_create_exchange() {
    Scenario twice{kChunk};
    twice.uploads = 2;
    Run run;
    run_upload(twice, run);
    QStringList received;
    for (const ReceivedRequest &request : run.requests) {
        received << QString::fromStdString(request.method + " " + request.target);
    }
    // The second upload must use up-2 in its part and completion; an id kept from the first would
    // show as up-1. The part number starts again at 1.
    QCOMPARE(received,
             (QStringList{"POST /mp/data.bin?file=data.bin&content_type=NoneType&upload_id",
                          "PUT /mp/data.bin?upload_id=up-1&part_number=1",
                          "POST /mp/data.bin?file=data.bin&content_type=NoneType&upload_id=up-1",
                          "POST /mp/data.bin?file=data.bin&content_type=NoneType&upload_id",
                          "PUT /mp/data.bin?upload_id=up-2&part_number=1",
                          "POST /mp/data.bin?file=data.bin&content_type=NoneType&upload_id=up-2"}));
    // Two boxes for each of the two successful uploads.
    QCOMPARE(run.boxes.size(), 4);
}

// Supplies a main function with the application object that the widgets need. The moc file is
// included below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(UploadJobTest)
#include "upload_job_test.moc"

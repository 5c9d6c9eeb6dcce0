// The login window on the offscreen platform: how it is built, and what its buttons and keys do
// against a peer standing in for the account service.
#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QFont>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTranslator>
#include <QUrl>

#include <memory>
#include <string>

#include "account/login_window.h"
#include "core/client_state.h"
#include "core/settings.h"
#include "support/endpoint.h"
#include "support/gui/event_watch.h"
#include "support/gui/modal_answerer.h"
#include "support/tls_peer.h"

using testing_support::EventWatch;
using testing_support::ModalAnswerer;
using testing_support::PeerReply;
using testing_support::ReceivedRequest;
using testing_support::TlsPeer;

namespace {

// Builds a fresh login window for each test row, drives it with synthetic clicks and keys, and
// compares the result with what reached a local TLS peer. One group of tests reads the widgets as
// setupUi left them; the other types into the fields, presses a button and then looks at three
// places: the requests the peer received, the message boxes the answerer recorded and the
// loginSucceeded signal. The access token lives in the process-wide client_state(), so init clears
// it before each row. A peer has to be listening on the account address before a click that logs
// in.
enum class FontKind { application, title, field };

// Starts from the default QFont, which is the application's font, so it needs a running
// application object. The title and field kinds then override family, size, strike-out and
// kerning, with 25 points for the title and 15 for a field.
QFont expected_font(FontKind kind) {
    QFont font;
    if (kind != FontKind::application) {
        font.setFamily(QStringLiteral("YouYuan"));
        font.setPointSize(kind == FontKind::title ? 25 : 15);
        font.setStrikeOut(false);
        font.setKerning(true);
    }
    return font;
}

// The properties of a font that decide how it looks. A widget's font compares unequal to the
// same font made by hand, since resolving it against the widget fills in a family list.
QString font_summary(const QFont &font) {
    // Each arg() call fills the lowest numbered marker still open, so the calls must stay in the
    // order of %1 to %8.
    return QStringLiteral(
               "%1 kerning %2 capitalization %3 spacing %4/%5 stretch %6 hinting %7 "
               "strategy %8")
        .arg(font.toString())
        .arg(font.kerning())
        .arg(font.capitalization())
        .arg(font.letterSpacing())
        .arg(font.wordSpacing())
        .arg(font.stretch())
        .arg(font.hintingPreference())
        .arg(font.styleStrategy());
}

// Marks every text looked up under the login window's context, and only those.
class MarkingTranslator : public QTranslator {
  public:
    // A null string means "not translated here": Qt then asks the next translator and finally
    // falls back to the source text. Text from another context therefore stays unmarked.
    QString translate(const char *context, const char *source, const char *, int) const override {
        return qstrcmp(context, "LoginWindow") == 0 ? QString::fromUtf8(source) + " (tr)"
                                                    : QString();
    }
    // A translator without a loaded file counts as empty by default, and installTranslator then
    // returns false and sends no language change event.
    bool isEmpty() const override { return false; }
};

}  // namespace

// Lets a FontKind be stored in a test data column. The macro has to stand outside any namespace
// and ahead of the first addColumn<FontKind>.
Q_DECLARE_METATYPE(FontKind)

// Stands in for the web browser: records the addresses it is asked to open.
class BrowserStandIn : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public slots:
    // QDesktopServices finds this by the name "open" and calls it through the meta-object system,
    // so it must remain a slot that takes one QUrl.
    void open(const QUrl &url) { opened.append(url); }
};

// Qt Test runs each private slot as a test, except init, cleanup and the _data slots. A _data slot
// fills the table for the test of the same name, and init and cleanup then run around each row, so
// no row sees the window of another.
class LoginWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void sets_up_the_window();
    void places_each_widget_data();
    void places_each_widget();
    void creates_the_widgets_in_order();
    void focus_starts_at_mail_and_follows_creation_order();
    void texts_pass_through_translation_but_boxes_do_not();
    void login_click_data();
    void login_click();
    void enter_in_a_field_sends_nothing_data();
    void enter_in_a_field_sends_nothing();
    void enter_does_what_a_click_on_login_does_data();
    void enter_does_what_a_click_on_login_does();
    void enter_with_a_modifier_or_held_down_sends_no_more();
    void register_asks_the_browser_for_the_registration_page_data();
    void register_asks_the_browser_for_the_registration_page();
    void ctrl_q_closes_the_window();
    void every_control_has_an_accessible_name_data();
    void every_control_has_an_accessible_name();

  private:
    // Finds a widget by its field name in Ui_LoginWindow. Data rows carry names because the _data
    // slots run before init, when no widget exists to point at. An unknown name gives null.
    QWidget *member(const QString &name) const;
    void show_window();

    // The widgets belong to this window through Qt's parent chain; ui only points at them.
    std::unique_ptr<QMainWindow> window;
    std::unique_ptr<Ui_LoginWindow> ui;
    std::unique_ptr<ModalAnswerer> answerer;
    // Host and port of the address the client is configured with, so a TlsPeer opened there
    // receives what the window sends.
    testing_support::Endpoint account = testing_support::endpoint_of(settings::account_base_url);
};

// The token must be cleared here because an accepted login leaves one behind in state that
// outlives the window.
void LoginWindowTest::init() {
    client_state().gl_access_token.clear();
    window = std::make_unique<QMainWindow>();
    ui = std::make_unique<Ui_LoginWindow>();
    ui->setupUi(window.get());
    answerer = std::make_unique<ModalAnswerer>();
}

// Destroying the window destroys its child widgets, so the pointers held in ui dangle from then
// until ui itself is reset. Nothing may read them in between.
void LoginWindowTest::cleanup() {
    answerer.reset();
    window.reset();
    ui.reset();
}

QWidget *LoginWindowTest::member(const QString &name) const {
    const QHash<QString, QWidget *> members{{"label", ui->label},
                                            {"lineEdit", ui->lineEdit},
                                            {"lineEdit_2", ui->lineEdit_2},
                                            {"label_2", ui->label_2},
                                            {"label_3", ui->label_3},
                                            {"pushButton", ui->pushButton},
                                            {"pushButton_2", ui->pushButton_2}};
    return members.value(name);
}

// Clicks and typed keys are sent only once the window system has exposed the window, as they would
// be for a user.
void LoginWindowTest::show_window() {
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

// Reads the window without showing it, so the values are those that setupUi left behind.
void LoginWindowTest::sets_up_the_window() {
    QCOMPARE(window->objectName(), QStringLiteral("Wendrake"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Login"));
    QCOMPARE(window->size(), QSize(640, 480));
    // Equal minimum and maximum sizes keep the window from being resized.
    QCOMPARE(window->minimumSize(), QSize(640, 480));
    QCOMPARE(window->maximumSize(), QSize(640, 480));
    QVERIFY(window->autoFillBackground());
    QVERIFY(window->parent() == nullptr);

    QCOMPARE(window->centralWidget(), ui->centralwidget);
    QCOMPARE(QString(ui->centralwidget->metaObject()->className()), QStringLiteral("QWidget"));
    QCOMPARE(ui->centralwidget->objectName(), QStringLiteral("centralwidget"));
    // Without a layout the widgets keep the rectangles they were given, which is what lets
    // places_each_widget compare exact geometry.
    QVERIFY(ui->centralwidget->layout() == nullptr);

    QCOMPARE(window->menuBar(), ui->menubar);
    QCOMPARE(ui->menubar->objectName(), QStringLiteral("menubar"));
    QCOMPARE(ui->menubar->geometry(), QRect(0, 0, 640, 24));
    QVERIFY(ui->menubar->actions().isEmpty());
    QCOMPARE(font_summary(ui->menubar->font()), font_summary(expected_font(FontKind::application)));

    QCOMPARE(window->statusBar(), ui->statusbar);
    QCOMPARE(ui->statusbar->objectName(), QStringLiteral("statusbar"));
    QVERIFY(ui->statusbar->currentMessage().isEmpty());
    QCOMPARE(font_summary(ui->statusbar->font()),
             font_summary(expected_font(FontKind::application)));
}

// The object name is a column of its own because it can differ from the field name: lineEdit is
// called "mail" and lineEdit_2 is called "passwd".
void LoginWindowTest::places_each_widget_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("class_name");
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<FontKind>("font");
    QTest::addColumn<QString>("text");

    QTest::newRow("label") << "label"
                           << "QLabel"
                           << "label" << QRect(270, 30, 100, 50) << FontKind::title << "Login";
    QTest::newRow("lineEdit") << "lineEdit"
                              << "QLineEdit"
                              << "mail" << QRect(310, 110, 200, 21) << FontKind::application << "";
    QTest::newRow("lineEdit_2") << "lineEdit_2"
                                << "QLineEdit"
                                << "passwd" << QRect(310, 150, 200, 21) << FontKind::application
                                << "";
    QTest::newRow("label_2") << "label_2"
                             << "QLabel"
                             << "label_2" << QRect(200, 110, 60, 16) << FontKind::field << "Mail";
    QTest::newRow("label_3") << "label_3"
                             << "QLabel"
                             << "label_3" << QRect(200, 150, 81, 20) << FontKind::field
                             << "PassWord";
    QTest::newRow("pushButton") << "pushButton"
                                << "QPushButton"
                                << "pushButton" << QRect(190, 220, 113, 32) << FontKind::field
                                << "Login";
    QTest::newRow("pushButton_2") << "pushButton_2"
                                  << "QPushButton"
                                  << "pushButton_2" << QRect(310, 220, 113, 32) << FontKind::field
                                  << "Register";
}

void LoginWindowTest::places_each_widget() {
    QFETCH(QString, member);
    QFETCH(QString, class_name);
    QFETCH(QString, object_name);
    QFETCH(QRect, geometry);
    QFETCH(FontKind, font);
    QFETCH(QString, text);

    // The fetched string named member hides the method, hence the this->.
    QWidget *widget = this->member(member);
    QVERIFY(widget != nullptr);
    QCOMPARE(QString(widget->metaObject()->className()), class_name);
    QCOMPARE(widget->objectName(), object_name);
    QCOMPARE(widget->parentWidget(), ui->centralwidget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(font_summary(widget->font()), font_summary(expected_font(font)));
    // Checks the properties by name too, so a failure tells which one differs. family() returns
    // the family asked for, not the one the system matched, so this holds even where YouYuan is
    // not installed.
    if (font != FontKind::application) {
        QCOMPARE(widget->font().family(), QStringLiteral("YouYuan"));
        QCOMPARE(widget->font().pointSize(), font == FontKind::title ? 25 : 15);
        QVERIFY(widget->font().kerning());
        QVERIFY(!widget->font().strikeOut());
    }
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        QCOMPARE(label->text(), text);
        // Only the title is centred; the two field labels keep a label's usual left and vertically
        // centred alignment.
        QCOMPARE(label->alignment(), member == "label" ? Qt::Alignment(Qt::AlignCenter)
                                                       : (Qt::AlignLeft | Qt::AlignVCenter));
    } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        QCOMPARE(edit->text(), text);
        QCOMPARE(edit->echoMode(),
                 member == "lineEdit_2" ? QLineEdit::Password : QLineEdit::Normal);
    } else {
        auto *button = qobject_cast<QPushButton *>(widget);
        QCOMPARE(button->text(), text);
        // With both flags off, no button takes an Enter that was pressed elsewhere in the window.
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }
}

void LoginWindowTest::creates_the_widgets_in_order() {
    // children() lists objects in the order they were added to the parent. Comparing the whole
    // list also proves that the central widget has no further child, such as a layout.
    const QObjectList expected{ui->label,   ui->lineEdit,   ui->lineEdit_2,  ui->label_2,
                               ui->label_3, ui->pushButton, ui->pushButton_2};
    QCOMPARE(ui->centralwidget->children(), expected);
}

void LoginWindowTest::focus_starts_at_mail_and_follows_creation_order() {
    show_window();
    // focusWidget() is null while no window of the application is active, so activation has to
    // come first.
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(QApplication::focusWidget(), ui->lineEdit);

    // The list starts after the mail field and ends with it: four Tab presses make one full round,
    // and the labels are never a stop.
    const QList<QWidget *> order{ui->lineEdit_2, ui->pushButton, ui->pushButton_2, ui->lineEdit};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

// Uses a window of its own, since the one from init was built before the translator existed.
void LoginWindowTest::texts_pass_through_translation_but_boxes_do_not() {
    MarkingTranslator translator;
    // Has to come before setupUi, which looks the texts up as it sets them.
    QApplication::installTranslator(&translator);
    QMainWindow translated_window;
    Ui_LoginWindow translated_ui;
    translated_ui.setupUi(&translated_window);

    TlsPeer peer(account.host, account.port);
    peer.on_request(
        [](const ReceivedRequest &) { return PeerReply::json(200, R"({"result": false})"); });
    QTest::mouseClick(translated_ui.pushButton, Qt::LeftButton);
    // Removed only after the click, so the marking was still active when the box was raised. A box
    // title of plain "Login" therefore shows that it was not looked up in the LoginWindow context.
    QApplication::removeTranslator(&translator);

    QCOMPARE(translated_window.windowTitle(), QStringLiteral("Login (tr)"));
    QCOMPARE(translated_ui.label->text(), QStringLiteral("Login (tr)"));
    QCOMPARE(translated_ui.label_2->text(), QStringLiteral("Mail (tr)"));
    QCOMPARE(translated_ui.label_3->text(), QStringLiteral("PassWord (tr)"));
    QCOMPARE(translated_ui.pushButton->text(), QStringLiteral("Login (tr)"));
    QCOMPARE(translated_ui.pushButton_2->text(), QStringLiteral("Register (tr)"));
    QCOMPARE(answerer->boxes().size(), 1);
    QCOMPARE(answerer->boxes()[0].title, QStringLiteral("Login"));
    QCOMPARE(answerer->boxes()[0].text, QStringLiteral("Authentication wrong"));
}

void LoginWindowTest::login_click_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("cut_short");
    QTest::addColumn<QString>("box_text");  // empty: accepted, no box

    QTest::newRow("accepted") << 200 << R"({"result": true, "data": {"refresh_token": "tok-new"}})"
                              << false << "";
    // A result of 0 counts as a refusal even though the reply carries a token, and that token must
    // not be stored.
    QTest::newRow("rejected") << 200 << R"({"result": 0, "data": {"refresh_token": "tok-new"}})"
                              << false << "Authentication wrong";
    // The status outranks the body: a 500 fails although its result says true.
    QTest::newRow("status 500") << 500 << R"({"result": true})" << false << "Login failed";
    QTest::newRow("no token") << 200 << R"({"result": true, "data": {}})" << false
                              << "Login failed";
    // The body alone would be accepted. Only the connection closing in the middle of it makes this
    // a failure.
    QTest::newRow("no reply") << 200 << R"({"result": true, "data": {"refresh_token": "t"}})"
                              << true << "Login failed";
}

// The fields hold texts with blanks around them, which must reach the service untrimmed.
void LoginWindowTest::login_click() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(bool, cut_short);
    QFETCH(QString, box_text);

    TlsPeer peer(account.host, account.port);
    // The handler captures the fetched values by reference. They are declared before the peer and
    // so outlive it.
    peer.on_request([&](const ReceivedRequest &) {
        PeerReply reply = PeerReply::json(status, body.toStdString());
        reply.fault = cut_short ? PeerReply::Fault::close_mid_body : PeerReply::Fault::none;
        return reply;
    });
    // A known old token lets the failing rows prove that it is left alone, and the accepted row
    // that it is replaced.
    client_state().gl_access_token = "tok-old";
    QString token_when_raised;
    QSignalSpy raised(ui.get(), &Ui_LoginWindow::loginSucceeded);
    // The spy only tells that the signal came. This direct connection runs inside the emit and
    // copies the token at that moment, which proves the token is stored before anyone is told of
    // the login.
    connect(
        ui.get(), &Ui_LoginWindow::loginSucceeded, this,
        [&] { token_when_raised = QString::fromStdString(client_state().gl_access_token); },
        Qt::DirectConnection);

    show_window();
    QTest::keyClicks(ui->lineEdit, QStringLiteral(" me@example.com "));
    QTest::keyClicks(ui->lineEdit_2, QStringLiteral(" secret "));
    QTest::mouseClick(ui->pushButton, Qt::LeftButton);

    // Read straight after the click with no events processed in between, so the test requires the
    // whole exchange to be over when the click returns.
    const std::vector<ReceivedRequest> requests = peer.requests();
    QCOMPARE(requests.size(), std::size_t{1});
    QVERIFY(
        QString::fromStdString(requests[0].body).startsWith("email=+me%40example.com+&password="));

    if (box_text.isEmpty()) {
        QVERIFY(answerer->boxes().isEmpty());
        QCOMPARE(raised.count(), 1);
        QCOMPARE(token_when_raised, QStringLiteral("tok-new"));
        QCOMPARE(QString::fromStdString(client_state().gl_access_token), QStringLiteral("tok-new"));
        return;
    }
    QCOMPARE(answerer->boxes().size(), 1);
    const ModalAnswerer::Box &box = answerer->boxes()[0];
    QCOMPARE(box.title, QStringLiteral("Login"));
    QCOMPARE(box.text, box_text);
    QCOMPARE(box.icon, QMessageBox::Information);
    QVERIFY(!box.has_parent);
    QCOMPARE(box.buttons.size(), 1);
    // A failed attempt must leave things ready for another: no signal, the old token, both fields
    // as typed and the window still open.
    QCOMPARE(raised.count(), 0);
    QCOMPARE(QString::fromStdString(client_state().gl_access_token), QStringLiteral("tok-old"));
    QCOMPARE(ui->lineEdit->text(), QStringLiteral(" me@example.com "));
    QCOMPARE(ui->lineEdit_2->text(), QStringLiteral(" secret "));
    QVERIFY(window->isVisible());
}

void LoginWindowTest::enter_in_a_field_sends_nothing_data() {
    QTest::addColumn<QString>("field");
    QTest::newRow("mail") << "lineEdit";
    QTest::newRow("password") << "lineEdit_2";
}

// The window has no default button: Enter in a field starts no login.
void LoginWindowTest::enter_in_a_field_sends_nothing() {
    QFETCH(QString, field);
    // No reply handler is set, since a request arriving here would already be the failure.
    TlsPeer peer(account.host, account.port);
    QSignalSpy raised(ui.get(), &Ui_LoginWindow::loginSucceeded);
    show_window();
    QTest::keyClicks(ui->lineEdit, QStringLiteral("me@example.com"));
    QTest::keyClicks(ui->lineEdit_2, QStringLiteral("secret"));

    QWidget *edit = member(field);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    // The keypad key has its own key code, apart from Return, and comes with the keypad modifier,
    // so both are tried.
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
    // Gives queued work its chance to run, so that a login started late would still show up in the
    // checks below.
    QCoreApplication::processEvents();

    QVERIFY(peer.requests().empty());
    QVERIFY(answerer->boxes().isEmpty());
    QCOMPARE(raised.count(), 0);
}

// Keys and modifiers travel as plain int columns and are cast back to Qt's types when the key is
// sent.
void LoginWindowTest::enter_does_what_a_click_on_login_does_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    const int keypad = Qt::KeypadModifier;
    QTest::newRow("Return on Login") << "pushButton" << int(Qt::Key_Return) << 0;
    QTest::newRow("keypad Enter on Login") << "pushButton" << int(Qt::Key_Enter) << keypad;
    QTest::newRow("Space on Login") << "pushButton" << int(Qt::Key_Space) << 0;
}

// One key press is one whole attempt, as one click is: one exchange, one box, the fields kept.
void LoginWindowTest::enter_does_what_a_click_on_login_does() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    TlsPeer peer(account.host, account.port);
    peer.on_request(
        [](const ReceivedRequest &) { return PeerReply::json(200, R"({"result": false})"); });
    show_window();
    QTest::keyClicks(ui->lineEdit, QStringLiteral("me@example.com"));
    QTest::keyClicks(ui->lineEdit_2, QStringLiteral("secret"));

    QWidget *widget = member(focus);
    widget->setFocus();
    // keyClick sends press and release. Both are needed for Space, which a button answers only
    // when the key is let go.
    QTest::keyClick(widget, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCoreApplication::processEvents();

    const std::vector<ReceivedRequest> requests = peer.requests();
    // A key handled twice, say by both the button and the window, would show here as two requests.
    QCOMPARE(requests.size(), std::size_t{1});
    QVERIFY(
        QString::fromStdString(requests[0].body).startsWith("email=me%40example.com&password="));
    QCOMPARE(answerer->box_texts(), QStringList{"Authentication wrong"});
    QCOMPARE(ui->lineEdit->text(), QStringLiteral("me@example.com"));
    QCOMPARE(ui->lineEdit_2->text(), QStringLiteral("secret"));
}

void LoginWindowTest::enter_with_a_modifier_or_held_down_sends_no_more() {
    TlsPeer peer(account.host, account.port);
    peer.on_request(
        [](const ReceivedRequest &) { return PeerReply::json(200, R"({"result": false})"); });
    show_window();
    ui->pushButton->setFocus();
    // Return with Ctrl or Alt held must not count as pressing the button, even while the button
    // has the focus.
    QTest::keyClick(ui->pushButton, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(ui->pushButton, Qt::Key_Return, Qt::AltModifier);
    QCoreApplication::processEvents();
    QVERIFY(peer.requests().empty());

    // A key held down: the first press logs in, its repeats do not.
    QTest::keyPress(ui->pushButton, Qt::Key_Return);
    for (int i = 0; i < 3; ++i) {
        // The final true marks the event as an auto-repeat, as the system does for a key that
        // stays down.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"),
                         true);
        QApplication::sendEvent(ui->pushButton, &repeat);
    }
    QTest::keyRelease(ui->pushButton, Qt::Key_Return);
    QCoreApplication::processEvents();
    // The total over the whole test: none from the Ctrl and Alt presses, one from the first plain
    // press and none from its three repeats.
    QCOMPARE(peer.requests().size(), std::size_t{1});
    QCOMPARE(answerer->boxes().size(), 1);
}

void LoginWindowTest::register_asks_the_browser_for_the_registration_page_data() {
    QTest::addColumn<int>("key");  // 0: a mouse click
    QTest::newRow("click") << 0;
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void LoginWindowTest::register_asks_the_browser_for_the_registration_page() {
    QFETCH(int, key);
    // Listens only to prove that opening the registration page sends nothing to the account
    // service.
    TlsPeer peer(account.host, account.port);
    BrowserStandIn browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    show_window();
    QTest::keyClicks(ui->lineEdit, QStringLiteral("me@example.com"));
    if (key == 0) {
        QTest::mouseClick(ui->pushButton_2, Qt::LeftButton);
    } else {
        ui->pushButton_2->setFocus();
        QTest::keyClick(ui->pushButton_2, Qt::Key(key));
    }
    QCoreApplication::processEvents();
    // Must come before the checks: a failing QCOMPARE returns at once and would leave the global
    // handler pointing at a destroyed local object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    QCOMPARE(browser.opened.size(), 1);
    // Compares the encoded form, so the address has to pass through QUrl without a character being
    // changed.
    QCOMPARE(browser.opened[0].toEncoded().toStdString(), settings::tavish_url());
    // The # must still work as a separator. Encoded as %23 it would belong to the path, and the
    // fragment would be empty.
    QCOMPARE(browser.opened[0].fragment(), QStringLiteral("/Zendric"));
    QVERIFY(answerer->boxes().isEmpty());
    QVERIFY(peer.requests().empty());
    QVERIFY(window->isVisible());
    QCOMPARE(ui->lineEdit->text(), QStringLiteral("me@example.com"));
}

// Closing the login window is what ends a run before any login: Ctrl+Q must do just that.
void LoginWindowTest::ctrl_q_closes_the_window() {
    TlsPeer peer(account.host, account.port);
    show_window();
    // A window shortcut fires only in the active window.
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    int closes = 0;
    // Adds one for each close event of the window, so a shortcut that closed it twice would show
    // as 2.
    EventWatch watch(window.get(), [&](QEvent::Type type) { closes += type == QEvent::Close; });
    // Sent to the password field, so the shortcut has to work from within a text field and not
    // just from the window itself.
    QTest::keyClick(ui->lineEdit_2, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(closes, 1);
    QVERIFY(!window->isVisible());
    QVERIFY(peer.requests().empty());
    QVERIFY(answerer->boxes().isEmpty());
}

void LoginWindowTest::every_control_has_an_accessible_name_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::newRow("mail") << "lineEdit"
                          << "Mail" << int(QAccessible::EditableText);
    // The name is "Password" although the label on screen reads "PassWord", so the two texts are
    // checked apart.
    QTest::newRow("password") << "lineEdit_2"
                              << "Password" << int(QAccessible::EditableText);
    QTest::newRow("Login") << "pushButton"
                           << "Login" << int(QAccessible::Button);
    QTest::newRow("Register") << "pushButton_2"
                              << "Register" << int(QAccessible::Button);
    QTest::newRow("menu bar") << "menubar"
                              << "Menu bar" << int(QAccessible::MenuBar);
}

void LoginWindowTest::every_control_has_an_accessible_name() {
    QFETCH(QString, member);
    QFETCH(QString, name);
    QFETCH(int, role);
    show_window();
    // The menu bar is not in the table that member() searches, so it is picked here.
    QWidget *widget = member == "menubar" ? ui->menubar : this->member(member);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible != nullptr);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(int(accessible->role()), role);
    // Buttons must also carry a description, beyond the name.
    if (role == QAccessible::Button) {
        QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
    }
    // A field is labelled by the label beside it, which names it to a screen reader.
    const QHash<QString, QLabel *> labels{{"lineEdit", ui->label_2}, {"lineEdit_2", ui->label_3}};
    // value() gives null for the buttons and the menu bar, which skips the label check for them.
    if (QLabel *label = labels.value(member)) {
        // The buddy link is what ties a label to its field; the accessible relation read next must
        // lead back to that same label and to no second one.
        QCOMPARE(label->buddy(), widget);
        const auto relations = accessible->relations(QAccessible::Label);
        QCOMPARE(relations.size(), 1);
        QCOMPARE(relations[0].first->object(), static_cast<QObject *>(label));
    }
}

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT classes are defined in this source file.
QTEST_MAIN(LoginWindowTest)
#include "login_window_test.moc"

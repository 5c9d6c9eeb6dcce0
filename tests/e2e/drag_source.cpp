// A drag source of the end-to-end tests' own, as a file manager is one: a window titled "Drag
// source" at the top right of the screen that, when the mouse is pressed on it, starts a drag of
// its arguments' file addresses (text/uri-list), offering a copy, over the window system's own
// drag and drop protocol (XDND on X11). It tells on standard output what the drop target answers:
// "accepted copy" once the window under the pointer takes the drag (so that a script releases the
// button only then), and "dropped copy" (or "dropped none" for a drop not taken) when the drag has
// ended. It stays afterwards, serving the dropped data until the target has read it, until it is
// ended.
//   drag_source PATH...
#include <QApplication>
#include <QDrag>
#include <QGuiApplication>
#include <QLabel>
#include <QList>
#include <QMimeData>
#include <QMouseEvent>
#include <QRect>
#include <QScreen>
#include <QUrl>

#include <cstdio>

namespace {

const char *action_name(Qt::DropAction action) {
    switch (action) {
        case Qt::CopyAction:
            return "copy";
        case Qt::MoveAction:
            return "move";
        case Qt::LinkAction:
            return "link";
        default:
            return "none";
    }
}

void say(const char *what, Qt::DropAction action) {
    std::printf("%s %s\n", what, action_name(action));
    std::fflush(stdout);
}

class DragSource : public QLabel {
  public:
    explicit DragSource(QList<QUrl> urls) : QLabel("Drag me"), urls_(std::move(urls)) {
        setWindowTitle("Drag source");
        setAlignment(Qt::AlignCenter);
        resize(200, 120);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        move(screen.right() - width() - 20, screen.top() + 20);
    }

  protected:
    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() != Qt::LeftButton) {
            return;
        }
        auto *data = new QMimeData;
        data->setUrls(urls_);
        auto *drag = new QDrag(this);
        drag->setMimeData(data);
        connect(drag, &QDrag::actionChanged, this, [](Qt::DropAction action) {
            if (action != Qt::IgnoreAction) {
                say("accepted", action);
            }
        });
        say("dropped", drag->exec(Qt::CopyAction));
    }

  private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    QList<QUrl> urls;
    for (const QString &path : QApplication::arguments().mid(1)) {
        urls << QUrl::fromLocalFile(path);
    }
    if (urls.isEmpty()) {
        std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    DragSource source(urls);
    source.show();
    return QApplication::exec();
}

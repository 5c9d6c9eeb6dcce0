/*
 * Ties keys to actions on Qt widgets: Enter through an event filter, Ctrl+Q through a shortcut.
 * Both helper objects are children of the widget they serve, so Qt deletes them with it and
 * callers keep nothing.
 */
#include "core/keys.h"

#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QObject>
#include <QShortcut>
#include <QWidget>

#include <utility>

namespace {

// Lives as a child of the widget it watches, so it goes with it.
class EnterFilter : public QObject {
  public:
    EnterFilter(QWidget *widget, std::function<void()> action)
        : QObject(widget), action_(std::move(action)) {
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::KeyPress ||
            !is_enter_press(*static_cast<QKeyEvent *>(event))) {
            // False passes the event on to the widget; the true below stops it there.
            return false;
        }
        action_();
        return true;
    }

  private:
    std::function<void()> action_;
};

}  // namespace

bool is_enter_press(const QKeyEvent &event) {
    const bool enter = event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
    // Enter on the keypad carries KeypadModifier, so that bit is masked out first; Shift+Enter
    // still has a bit left and does not count.
    return enter && !event.isAutoRepeat() &&
           (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

void on_enter(QWidget *widget, std::function<void()> action) {
    new EnterFilter(widget, std::move(action));
}

void close_on_ctrl_q(QWidget *window) {
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_Q), window);
    QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
}

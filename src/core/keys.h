#pragma once

#include <Qt>

#include <functional>

class QKeyEvent;
class QWidget;

// Return, or Enter on the keypad, with no modifier besides the keypad's own; a press that the
// platform marks as the repeat of a held key does not count.
bool is_enter_press(const QKeyEvent &event);

// Runs `action` on each Enter pressed while the widget has the keyboard focus, and takes the key
// from the widget: a view does not also raise its own reaction to Enter.
void on_enter(QWidget *widget, std::function<void()> action);

// Ctrl+Q closes the top-level window as its close button does.
void close_on_ctrl_q(QWidget *window);

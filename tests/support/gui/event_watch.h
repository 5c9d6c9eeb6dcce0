#pragma once

#include <QEvent>
#include <QObject>

#include <functional>
#include <utility>

namespace testing_support {

// Runs `react` for every event that reaches the watched object.
class EventWatch : public QObject {
  public:
    EventWatch(QObject *watched, std::function<void(QEvent::Type)> react)
        : react_(std::move(react)) {
        watched->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        react_(event->type());
        return false;
    }

  private:
    std::function<void(QEvent::Type)> react_;
};

}  // namespace testing_support

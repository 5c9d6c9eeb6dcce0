#include "service/accounts/login_gate.h"

namespace wendrake::service {

bool LoginGate::Queue::enter() {
    if (!pool.enter()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!budget.take(RateBudget::Clock::now())) {
        pool.leave();
        return false;
    }
    return true;
}

}  // namespace wendrake::service

/*
 * Counts a login in first and takes the count back on either refusal, so a login turned away for
 * lack of a place spends nothing from the rate budget.
 */
#include "service/accounts/login_gate.h"

namespace wendrake::service {

bool LoginGate::enter() {
    if (++entered_ > threads + max_waiting) {
        --entered_;
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!budget_.take(RateBudget::Clock::now())) {
        --entered_;
        return false;
    }
    return true;
}

}  // namespace wendrake::service

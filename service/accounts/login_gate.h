#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>

#include "service/http/admission.h"
#include "service/http/exchange.h"

namespace wendrake::service {

// Password checks run on threads of their own, apart from the pool the nodes' store and disk
// use: a flood of logins, each a bcrypt, then waits for these threads and no node request
// waits for it. The queue in front of them is bounded and so is the rate of logins the service
// takes: beyond either a login is turned away at once rather than queued.
class LoginGate {
  public:
    static constexpr std::size_t threads = 1;
    static constexpr std::size_t max_waiting = 8;
    static constexpr double per_second = 20;
    static constexpr double burst = 40;

    LoginGate() : budget_(per_second, burst, RateBudget::Clock::now()) {}

    // `check`'s result, from the gate's threads; none, without waiting, when the gate is full.
    template <typename Call>
    boost::asio::awaitable<std::optional<std::invoke_result_t<Call>>> run(Call call) {
        if (!enter()) {
            co_return std::nullopt;
        }
        const Leaving leaving{entered_};
        co_return co_await pool_.run(std::move(call));
    }

  private:
    struct Leaving {
        std::atomic<std::size_t> &entered;
        ~Leaving() { --entered; }
    };
    bool enter();

    std::mutex mutex_;  // guards budget_
    RateBudget budget_;
    std::atomic<std::size_t> entered_{0};
    BlockingPool pool_{threads};
};

}  // namespace wendrake::service

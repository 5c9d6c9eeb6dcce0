#pragma once

#include <boost/asio/awaitable.hpp>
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
//
// There are two lanes, each with its thread, queue and rate: one for mails that signed in with
// their right password before, one for every other. Made-up mails, which cost nothing to invent,
// can fill only the second; the first stays for the service's known users. (A stranger who knows
// such a mail meets its holds within a few failures.)
class LoginGate {
  public:
    enum class Lane { known, other };

    struct Limits {
        std::size_t max_waiting;
        double per_second;
        double burst;
    };
    static constexpr Limits known_limits{8, 10, 20};
    static constexpr Limits other_limits{8, 20, 40};

    LoginGate() = default;

    // `check`'s result, from `lane`'s thread; none, without waiting, when the lane is full.
    template <typename Call>
    boost::asio::awaitable<std::optional<std::invoke_result_t<Call>>> run(Lane lane, Call call) {
        Queue &queue = lane == Lane::known ? known_ : other_;
        if (!queue.enter()) {
            co_return std::nullopt;
        }
        co_return co_await queue.pool.run_entered(std::move(call));
    }

  private:
    struct Queue {
        explicit Queue(const Limits &limits)
            : budget(limits.per_second, limits.burst, RateBudget::Clock::now()),
              pool(1, limits.max_waiting) {}
        bool enter();

        std::mutex mutex;  // guards budget
        RateBudget budget;
        BoundedPool pool;
    };

    Queue known_{known_limits};
    Queue other_{other_limits};
};

}  // namespace wendrake::service

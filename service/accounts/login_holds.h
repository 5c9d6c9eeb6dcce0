#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace wendrake::service {

// Failed logins per mail address, and the holds they earn. An attempt is counted as a failure
// when it is admitted, under the same lock as the check, so that a burst of guesses sent at once
// gets no more through than guesses sent one by one; a success then clears the count.
//
// The table has room for `capacity` addresses. When it is full, a new address takes the place
// of the least recently used one that is not held; a held address is never dropped, since that
// would let a stranger lift a hold by flooding the table with made-up addresses. When every
// address is held, a new one waits like a held one.
class LoginHolds {
  public:
    using Clock = std::chrono::steady_clock;

    // Failures an address may have before its next login waits, how long that wait lasts at
    // most (it doubles with each failure beyond the free ones), and how long a failure is
    // remembered.
    static constexpr unsigned free_failures = 5;
    static constexpr std::chrono::seconds max_hold{300};
    static constexpr std::chrono::minutes failure_memory{15};

    explicit LoginHolds(std::size_t capacity);

    // Admits a login for `email` at `now`, counting it as a failure until `succeeded`; none when
    // admitted, otherwise how long to wait before trying again.
    std::optional<std::chrono::seconds> admit(const std::string &email, Clock::time_point now);

    // The admitted login for `email` was right: its failures are forgotten.
    void succeeded(const std::string &email);

    std::size_t size() const;

  private:
    struct Entry {
        unsigned count = 0;
        Clock::time_point last;
        Clock::time_point held_until;
        std::list<std::string>::iterator use;  // its place in `by_use_`
    };

    // Makes room for one more address; the wait when every address is held.
    std::optional<std::chrono::seconds> make_room(Clock::time_point now);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> by_use_;  // least recently used first
};

}  // namespace wendrake::service

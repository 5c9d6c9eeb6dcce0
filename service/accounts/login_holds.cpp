/*
 * Keeps one entry per address in a hash map and the order of use in a list, both under one mutex;
 * each entry holds its own list position. A new address must first get a place from make_room,
 * then each admission raises the count and may set a hold for the next attempt. A success removes
 * the address from both.
 */
#include "service/accounts/login_holds.h"

#include <algorithm>
#include <cstdint>

namespace wendrake::service {
namespace {

std::chrono::seconds wait_until(LoginHolds::Clock::time_point end,
                                LoginHolds::Clock::time_point now) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(end - now));
}

}  // namespace

LoginHolds::LoginHolds(std::size_t capacity) : capacity_(capacity) {}

std::optional<std::chrono::seconds> LoginHolds::admit(const std::string &email,
                                                      Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(email);
    if (found == entries_.end()) {
        if (const auto wait = make_room(now)) {
            return wait;
        }
        by_use_.push_back(email);
        // The address is already last in the list, so std::prev(end()) is its node; splicing later
        // moves that node without invalidating the stored iterator.
        found = entries_.emplace(email, Entry{0, now, now, std::prev(by_use_.end())}).first;
    }
    Entry &entry = found->second;
    if (now < entry.held_until) {
        // A held login costs no bcrypt and is not counted: that is the point of holding it.
        return wait_until(entry.held_until, now);
    }
    if (now - entry.last > failure_memory) {
        entry.count = 0;
    }
    ++entry.count;
    entry.last = now;
    by_use_.splice(by_use_.end(), by_use_, entry.use);
    // The fifth counted attempt still passes but sets a hold of 1 s; the sixth sets 2 s and the
    // fourteenth min(512, 300) = 300 s. Capping the doublings at 16 keeps the shift in range
    // however high the count goes.
    if (entry.count >= free_failures) {
        const unsigned doublings = std::min(entry.count - free_failures, 16u);
        entry.held_until =
            now + std::min(std::chrono::seconds(std::int64_t{1} << doublings), max_hold);
    }
    return std::nullopt;
}

void LoginHolds::succeeded(const std::string &email) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(email);
    if (found != entries_.end()) {
        by_use_.erase(found->second.use);
        entries_.erase(found);
    }
}

std::size_t LoginHolds::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::optional<std::chrono::seconds> LoginHolds::make_room(Clock::time_point now) {
    if (entries_.size() < capacity_) {
        return std::nullopt;
    }
    // Ends up as the earliest end among the holds, the first moment at which a place can come
    // free.
    Clock::time_point first_free = Clock::time_point::max();
    for (auto use = by_use_.begin(); use != by_use_.end(); ++use) {
        const auto found = entries_.find(*use);
        if (now >= found->second.held_until) {
            entries_.erase(found);
            by_use_.erase(use);
            return std::nullopt;
        }
        first_free = std::min(first_free, found->second.held_until);
    }
    return wait_until(first_free, now);
}

}  // namespace wendrake::service

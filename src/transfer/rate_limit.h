#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

// A bound on the bytes per second that leave, shared by every part in flight.
namespace transfer {

// A rate as given to --limit-rate: a whole number of bytes per second, optionally followed by
// k, M or G (either case) for 1024, 1024² or 1024³. Nothing when it is not one, or is zero.
std::optional<std::int64_t> parse_rate(std::string_view text);

// A token bucket fed at `bytes_per_second` and drawn on as bytes are handed to the connections,
// so that the sum over every thread stays at the rate however many send, and smoothly: a thread
// takes a little at a time and waits only for what it took. The bucket holds at most a tenth of a
// second's worth, enough to make up for a thread that slept long on a busy machine, so an idle
// spell lets no more through at once.
class TokenBucket {
  public:
    explicit TokenBucket(std::int64_t bytes_per_second);

    // Of `wanted` bytes (at least 1), how many may go now: takes them, waits until the bucket
    // has paid for them, and returns their number (at least 1, at most `wanted`).
    std::size_t take(std::size_t wanted);

  private:
    using Clock = std::chrono::steady_clock;
    const double rate_;
    const std::size_t grant_;
    const double capacity_;
    std::mutex mutex_;
    double tokens_;  // below zero: owed by the threads that wait
    Clock::time_point filled_ = Clock::now();
};

}  // namespace transfer

/*
 * Turns a rate given as text into bytes per second and holds the senders to it. The threads share
 * one bucket: take refills it from the time passed since the last call, draws the grant at once,
 * even below zero, and then sleeps until the debt is earned back.
 */
#include "transfer/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

namespace transfer {
namespace {

// A grant of about 1/20 s of the rate keeps the pace smooth; 64 KiB, what libcurl asks for at a
// time, is enough for fast rates.
constexpr std::size_t kLargestGrant = 65536;

}  // namespace

std::optional<std::int64_t> parse_rate(std::string_view text) {
    std::int64_t multiplier = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K':
                multiplier = std::int64_t{1} << 10;
                break;
            case 'm':
            case 'M':
                multiplier = std::int64_t{1} << 20;
                break;
            case 'g':
            case 'G':
                multiplier = std::int64_t{1} << 30;
                break;
            default:
                break;
        }
    }
    if (multiplier != 1) {
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The limit is divided by the multiplier because multiplying first could overflow: with g,
    // values up to 8589934591 pass.
    if (text.empty() || code != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > std::numeric_limits<std::int64_t>::max() / multiplier) {
        return std::nullopt;
    }
    return value * multiplier;
}

// At 1000000 bytes a second a grant is 50000 bytes and the bucket holds 100000; at 10 both are 1.
TokenBucket::TokenBucket(std::int64_t bytes_per_second)
    : rate_(static_cast<double>(bytes_per_second)),
      grant_(static_cast<std::size_t>(
          std::clamp<std::int64_t>(bytes_per_second / 20, 1, kLargestGrant))),
      capacity_(std::max(rate_ / 10, static_cast<double>(grant_))),
      tokens_(capacity_) {}

std::size_t TokenBucket::take(std::size_t wanted) {
    const std::size_t granted = std::clamp<std::size_t>(wanted, 1, grant_);
    double owed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        const double earned = std::chrono::duration<double>(now - filled_).count() * rate_;
        filled_ = now;
        tokens_ = std::min(tokens_ + earned, capacity_);
        tokens_ -= static_cast<double>(granted);
        owed = -tokens_;
    }
    // Slept outside the lock, so other threads can draw meanwhile. With 10000 tokens left at
    // 1000000 a second, a grant of 50000 owes 40000 and waits 0.04 s.
    if (owed > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(owed / rate_));
    }
    return granted;
}

}  // namespace transfer

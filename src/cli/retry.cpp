/*
 * Decides whether a failed exchange is worth repeating and how long to wait before that. transient
 * and never_sent judge an outcome, backoff turns the retry's number and the outcome into a wait,
 * and sleep_unless spends a wait while watching a stop flag.
 */
#include "cli/retry.h"

#include <algorithm>
#include <thread>

namespace cli {
namespace {

constexpr std::chrono::milliseconds kFirstStep{500};
constexpr std::chrono::milliseconds kLongestStep{30000};
constexpr std::chrono::milliseconds kLongestWait{300000};

}  // namespace

net::Request bounded(net::Request request, const ExchangePolicy &policy) {
    request.limit = {policy.timeout, policy.timeout};
    request.tcp_keepalive = true;
    return request;
}

bool transient(const net::Outcome &outcome) {
    // Once there is a reply, its status alone decides; `kind` is looked at only without one.
    if (outcome.reply) {
        const long status = outcome.reply->status;
        return status == 408 || status == 429 || (status >= 500 && status <= 599);
    }
    switch (outcome.kind) {
        case net::FailureKind::connect:
        case net::FailureKind::timeout:
        case net::FailureKind::closed:
        case net::FailureKind::cut_off:
            return true;
        default:
            return false;
    }
}

bool never_sent(const net::Outcome &outcome) {
    return !outcome.reply && outcome.kind == net::FailureKind::connect;
}

std::chrono::milliseconds backoff(int retry, const net::Outcome &outcome, std::mt19937 &random) {
    // Retry 1 gives a step of 500 ms and a wait of 250 to 500 ms; from retry 7 on, 32000 ms is cut
    // to 30000 and the wait is 15 to 30 seconds. The clamp keeps the shift in range for any
    // `retry`.
    const int doublings = std::clamp(retry - 1, 0, 16);
    const std::chrono::milliseconds step = std::min(kLongestStep, kFirstStep * (1 << doublings));
    // "Equal jitter": half the step fixed, the other half random.
    std::uniform_int_distribution<long long> share(0, step.count() / 2);
    std::chrono::milliseconds wait(step.count() / 2 + share(random));
    if (outcome.reply) {
        wait = std::max<std::chrono::milliseconds>(wait, outcome.reply->retry_after);
    }
    // Applied last, so it also limits what the peer asked for.
    return std::min(wait, kLongestWait);
}

bool sleep_unless(const std::atomic<bool> &stop, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stop) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        // Short slices, so that a stop is noticed within about 50 ms instead of after the whole
        // wait.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return false;
}

}  // namespace cli

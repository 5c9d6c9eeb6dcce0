/*
 * Decides whether a failed exchange may go again and how long to wait first, and does the waiting
 * so that a stop cuts it short. No state is kept here: the attempt count, the random generator and
 * the stop flag come from the caller.
 */
#include "transfer/retry.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "storage/node_replies.h"

namespace transfer {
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

bool may_send_again(Exchange exchange, const net::Outcome &outcome) {
    return exchange == Exchange::part ? transient(outcome) : never_sent(outcome);
}

bool retry_left(int attempt, const ExchangePolicy &policy) {
    return attempt < policy.retries;
}

std::chrono::milliseconds backoff(int retry, const net::Outcome &outcome, std::mt19937 &random) {
    // The clamp keeps the shift in range for a large or zero retry; the 30 s cap is reached from
    // the seventh retry, where 500 ms doubled six times is 32 s.
    const int doublings = std::clamp(retry - 1, 0, 16);
    const std::chrono::milliseconds step = std::min(kLongestStep, kFirstStep * (1 << doublings));
    // "Equal jitter": half the step fixed, the other half random.
    std::uniform_int_distribution<long long> share(0, step.count() / 2);
    // For the third retry the step is 2000 ms, so the wait falls between 1000 and 2000 ms.
    std::chrono::milliseconds wait(step.count() / 2 + share(random));
    if (outcome.reply) {
        wait = std::max<std::chrono::milliseconds>(wait, outcome.reply->retry_after);
    }
    // The cap comes last, so it also cuts a longer Retry-After to five minutes.
    return std::min(wait, kLongestWait);
}

std::string retry_note(const std::string &why, std::chrono::milliseconds wait, int retry,
                       const ExchangePolicy &policy) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(wait.count()) / 1000);
    return why + ": sending it again in " + seconds + " (retry " + std::to_string(retry) + " of " +
           std::to_string(policy.retries) + ")";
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

}  // namespace transfer

#pragma once

#include <atomic>
#include <chrono>
#include <random>

#include "net/transport.h"

// How wendrake-cli bounds its exchanges and which failed ones it sends again.
namespace cli {

struct ExchangePolicy {
    // Attempts after the first for an exchange that failed on the way; 0: none.
    int retries = 0;
    // The connection's set-up and every single wait of an exchange.
    std::chrono::seconds timeout{60};
};

// `request` with the policy's time limits and TCP keep-alive.
net::Request bounded(net::Request request, const ExchangePolicy &policy);

// Whether the exchange failed on the way rather than by the peer's decision, so that the same
// request may do better a moment later: no connection, a connection that closed, broke or went
// silent past the limit, or a reply 408, 429 or 5xx.
bool transient(const net::Outcome &outcome);

// Whether the request surely never left: the connection was never made.
bool never_sent(const net::Outcome &outcome);

// The wait before attempt `retry` + 1 (retry from 1): a doubling step from half a second up to
// half a minute, a random share of it taken off so that many clients do not come back at once,
// and at least what the peer asked for with Retry-After, up to five minutes.
std::chrono::milliseconds backoff(int retry, const net::Outcome &outcome, std::mt19937 &random);

// Sleeps `duration` unless `stop` is set first; whether it slept the whole of it.
bool sleep_unless(const std::atomic<bool> &stop, std::chrono::milliseconds duration);

}  // namespace cli

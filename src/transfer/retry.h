#pragma once

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "net/transport.h"

// How the upload engine bounds its exchanges, which failed ones it sends again, and when.
namespace transfer {

struct ExchangePolicy {
    // Attempts after the first for an exchange that failed on the way; 0: none.
    int retries = 0;
    // The connection's set-up and every single wait of an exchange.
    std::chrono::seconds timeout{60};
};

// `request` with the policy's time limits and TCP keep-alive.
net::Request bounded(net::Request request, const ExchangePolicy &policy);

// The exchanges of one multipart upload.
enum class Exchange { create, part, completion };

// Whether `exchange` may go again after failing with `outcome`. A part, after any failure on the
// way (transient): the node keeps the last bytes sent under a part number. A create or a
// completion only when the request surely never left, since any other failure may come after the
// node acted on it.
bool may_send_again(Exchange exchange, const net::Outcome &outcome);

// Whether the policy leaves a retry after attempt `attempt` (the first is 0).
bool retry_left(int attempt, const ExchangePolicy &policy);

// The wait before attempt `retry` + 1 (retry from 1): a doubling step from half a second up to
// half a minute, a random share of it taken off so that many clients do not come back at once,
// and at least what the peer asked for with Retry-After, up to five minutes.
std::chrono::milliseconds backoff(int retry, const net::Outcome &outcome, std::mt19937 &random);

// "WHY: sending it again in 1.5 s (retry 2 of 5)".
std::string retry_note(const std::string &why, std::chrono::milliseconds wait, int retry,
                       const ExchangePolicy &policy);

// Sleeps `duration` unless `stop` is set first; whether it slept the whole of it.
bool sleep_unless(const std::atomic<bool> &stop, std::chrono::milliseconds duration);

}  // namespace transfer

#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "net/json.h"
#include "net/transport.h"
#include "transfer/node_target.h"
#include "transfer/part_digest.h"
#include "transfer/rate_limit.h"
#include "transfer/retry.h"

// The exchanges of one upload with its node, each sent again as retry.h allows: the create and
// the completion on the caller's connection, a part on one of the connections of the parts.
namespace transfer {

// Told of each exchange about to be sent again, with what the user is told of it.
using RetryNotice = std::function<void(const std::string &note)>;

// Sends `request` (an `exchange` named `name`), and again after a wait while it may go again and
// the policy allows. Nothing when a stop came during a wait.
std::optional<net::Outcome> send_exchange(net::Transport &transport, Exchange exchange,
                                          const std::string &name, const net::Request &request,
                                          const ExchangePolicy &policy,
                                          const std::atomic<bool> &stop,
                                          const RetryNotice &retrying);

// The upload that parts go to, and how they are sent.
struct PartUpload {
    const NodeTarget &target;
    const std::string &key;
    const std::string &upload_id;
    const ExchangePolicy &policy;
    TokenBucket *rate;  // shared by every part in flight; none: no limit
    bool resumed;       // the upload is the interrupted one of an earlier run
};

// How the sending of one part ended.
struct PartSent {
    enum class End { held, failed, upload_unknown, stopped };
    End end = End::failed;
    Json etag;        // held: as the node gave it
    std::string why;  // failed, upload_unknown: what the file fails with
};

// Sends part `number` (its bytes and their digest) until the node holds it as it was read: a part
// that fails on the way, or comes back with an etag that is not its MD5, goes again on a fresh
// connection after a wait, as often as the policy allows.
PartSent send_part(net::Transport &transport, const PartUpload &upload, long long number,
                   std::string_view bytes, const PartDigest &digest, const std::atomic<bool> &stop,
                   std::mt19937 &random, const RetryNotice &retrying);

}  // namespace transfer

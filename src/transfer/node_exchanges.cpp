/*
 * Runs requests against the node in a loop of send, judge, wait and send again, until there is an
 * answer to settle on, the policy's retries are used up or a stop comes. send_exchange hands back
 * the raw outcome for its caller to judge, while send_part reads the reply itself and sorts it
 * into an end. Both announce a retry before they wait.
 */
#include "transfer/node_exchanges.h"

#include <random>

#include "core/diag.h"
#include "net/exchange_failure.h"
#include "storage/node_client.h"
#include "storage/node_replies.h"
#include "storage/node_requests.h"
#include "transfer/upload_decisions.h"

namespace transfer {

std::optional<net::Outcome> send_exchange(net::Transport &transport, Exchange exchange,
                                          const std::string &name, const net::Request &request,
                                          const ExchangePolicy &policy,
                                          const std::atomic<bool> &stop,
                                          const RetryNotice &retrying) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0;; ++attempt) {
        net::Outcome outcome = transport.perform(bounded(request, policy));
        // Success and final failure leave by the same way, so the caller has to look into the
        // outcome. `attempt` counts from 0 here, while the wait and the note count retries from 1.
        if (!may_send_again(exchange, outcome) || !retry_left(attempt, policy)) {
            return outcome;
        }
        const std::chrono::milliseconds wait = backoff(attempt + 1, outcome, random);
        retrying(retry_note(name + ": " + net::exchange_failure(outcome, "the node"), wait,
                            attempt + 1, policy));
        if (!sleep_unless(stop, wait)) {
            return std::nullopt;
        }
    }
}

// `transport` is the caller's object and is replaced after a wait, so the parts that follow on it
// use the new connection too.
PartSent send_part(net::Transport &transport, const PartUpload &upload, long long number,
                   std::string_view bytes, const PartDigest &digest, const std::atomic<bool> &stop,
                   std::mt19937 &random, const RetryNotice &retrying) {
    const NodeTarget &target = upload.target;
    const diag::LinePrefix named("part " + std::to_string(number) + ": ");
    const std::string hex = digest.hex();
    for (int attempt = 0;; ++attempt) {
        // Built anew for each attempt: on a reused request the push_back below would add a second
        // Content-MD5 header.
        net::Request request =
            bounded(node_requests::part(target.host, target.port, target.bearer, upload.key,
                                        upload.upload_id, number, kPartLimit),
                    upload.policy);
        request.form_file->data = bytes;
        request.headers.push_back(digest.content_md5_header());
        if (upload.rate != nullptr) {
            request.pace_form_file = [rate = upload.rate](std::size_t wanted) {
                return rate->take(wanted);
            };
        }
        const net::Outcome outcome = transport.perform(request);
        std::optional<Json> etag = decide_part(outcome).value;
        PartReading reading = read_part_reply(number, outcome, etag, hex, upload.resumed);
        switch (reading.verdict) {
            case PartReading::Verdict::held:
                // The etag is dereferenced here, so read_part_reply may say held only when
                // decide_part found one.
                return {PartSent::End::held, std::move(*etag), {}};
            case PartReading::Verdict::upload_unknown:
                return {PartSent::End::upload_unknown, {}, std::move(reading.why)};
            case PartReading::Verdict::failed:
                return {PartSent::End::failed, {}, std::move(reading.why)};
            case PartReading::Verdict::send_again:
                break;
        }
        // The reason for the last attempt becomes the reason for the failure.
        if (!retry_left(attempt, upload.policy)) {
            return {PartSent::End::failed, {}, std::move(reading.why)};
        }
        const std::chrono::milliseconds wait = backoff(attempt + 1, outcome, random);
        retrying(retry_note(reading.why, wait, attempt + 1, upload.policy));
        if (!sleep_unless(stop, wait)) {
            return {PartSent::End::stopped, {}, {}};
        }
        // The old connection may be the broken part of the path.
        transport = net::Transport(target.ca_bundle);
    }
}

}  // namespace transfer

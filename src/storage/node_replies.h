#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/json.h"
#include "net/text_list.h"
#include "net/transport.h"
#include "storage/node_client.h"

// How the outcome of each exchange with a storage node is read. Each function writes the
// diagnostic lines of its reading, in order, and never a header or the token, and gives with its
// result why the exchange failed: the transport's kind without a reply, `status` or `reply` for
// a reply that does not count.

// Status 200 and an object whose `links` is a list of objects with a text `key`: the keys in list
// order, after a line with the `links` value. Anything else: nothing, and no line (the caller
// reports the failure).
net::Decision<std::optional<TextList>> decide_listing(const net::Outcome &outcome);

// Whatever the status (written as a number), an object whose `upload_id` is not null: that value,
// of any JSON kind. A null `upload_id` is no id without a further line; every other failure ends
// with a "request exception:" line.
net::Decision<std::optional<UploadId>> decide_create(const net::Outcome &outcome);

// Status 200 and an object with an `etag` member: its value, null included. Another status writes
// "failed" after the status line; a reply without a readable `etag`, or none at all, a
// "request exception:" line.
net::Decision<std::optional<Json>> decide_part(const net::Outcome &outcome);

// Any status from 200 to 299 completes the upload. Another status writes "failed" after the
// status line; no reply, a "request exception:" line.
net::Decision<bool> decide_completion(const net::Outcome &outcome);

// {"parts": [{"part_number": n, "etag": e}, ...]} in the order of `parts`.
Json completion_document(const std::vector<PartRecord> &parts);

// What a failed exchange with a node tells beyond its decision: whether the same request may do
// better a moment later, whether it surely never left, whether the node no longer knows the
// upload, whether it refused a part as damaged, and whether an etag contradicts the part's MD5.

// Whether the exchange failed on the way rather than by the peer's decision, so that the same
// request may do better a moment later: no connection, a connection that closed, broke or went
// silent past the limit, or a reply 408, 429 or 5xx.
bool transient(const net::Outcome &outcome);

// Whether the request surely never left: the connection was never made.
bool never_sent(const net::Outcome &outcome);

// Whether a reply says the node does not know the upload (any more): it expired, or was
// completed by a run that ended before it could note so, or never had the parts a journal names.
bool upload_unknown(const net::Outcome &outcome);

// Whether the node refused a part because its bytes are not those its Content-MD5 names (S3
// calls it BadDigest): it was damaged on the way, and sent again it may arrive whole.
bool digest_refused(const net::Outcome &outcome);

// Whether the node's etag for a part says that it holds other bytes than `md5_hex` (the part's
// MD5 in hex): only an etag of 32 hexadecimal digits, quoted or not, is taken as an MD5. Any
// other etag is opaque and contradicts nothing.
bool etag_contradicts(const Json &etag, std::string_view md5_hex);

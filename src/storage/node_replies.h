#pragma once

#include <optional>
#include <string>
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

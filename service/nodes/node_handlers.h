#pragma once

#include <string>
#include <vector>

#include "service/http/exchange.h"
#include "service/nodes/node_store.h"

namespace wendrake::service {

// GET /nixls: the node's keys in the order they were first stored.
boost::asio::awaitable<void> list_keys(NodeStore &store, const std::string &account,
                                       Exchange &exchange);

// POST /mp/<name>: opens an upload when `upload_id` has no value, completes it otherwise.
boost::asio::awaitable<void> open_or_complete(NodeStore &store, const std::string &account,
                                              Exchange &exchange);

// PUT /mp/<name>: one part, streamed into the store as it arrives.
boost::asio::awaitable<void> put_part(NodeStore &store, const std::string &account,
                                      Exchange &exchange);

// PUT /raw/<name>: the body is hashed and dropped, a baseline for measuring transfers.
boost::asio::awaitable<void> put_raw(Exchange &exchange);

// The parts a completion body lists. Throws RequestError (400) for anything but
// {"parts": [{"part_number": N, "etag": "..."}, ...]}, including a text nested too deep.
std::vector<PartRef> parse_completion(const std::string &text);

}  // namespace wendrake::service

#include "service/nodes/node_handlers.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "service/base/md5.h"
#include "service/base/text.h"
#include "service/http/http_limits.h"
#include "service/http/request_error.h"
#include "service/nodes/listing.h"
#include "service/nodes/node_failure.h"

namespace wendrake::service {
namespace {

using boost::asio::awaitable;

// The one value of query parameter `name`; a missing or repeated parameter is refused.
std::string single_param(const Exchange &exchange, const std::string &name) {
    const auto params = parse_query(exchange.request.target());
    if (!params) {
        throw RequestError(400, "malformed percent-encoding in the query");
    }
    const std::string *value = nullptr;
    for (const auto &[key, text] : *params) {
        if (key == name && value) {
            value = nullptr;
            break;
        }
        value = key == name ? &text : value;
    }
    if (!value) {
        throw RequestError(400, "the query needs exactly one " + name);
    }
    return *value;
}

// The object key that the request target `target` names right after `prefix` (for example
// "/mp/"): the rest of the path, before any query, percent-decoded. A "/" in it, as it stands or
// as %2F, is part of the key: the key is only a name in the records, never resolved as a path.
// Refused (400) when nothing follows the prefix or the key is unacceptable.
std::string object_key_from_target(std::string_view target, std::string_view prefix) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (path.substr(0, prefix.size()) != prefix) {
        throw RequestError(400, "the path does not name an object");
    }
    const auto key = percent_decode(path.substr(prefix.size()), false);
    if (!key) {
        throw RequestError(400, "malformed percent-encoding in the object name");
    }
    if (!is_acceptable_key(*key)) {
        throw RequestError(400, "unacceptable object name");
    }
    return *key;
}

// The MD5 that the Content-MD5 header states, as hex; nothing without the header. A value that
// is not the base64 of 16 bytes is refused.
std::optional<std::string> content_md5(const Exchange &exchange) {
    const auto found = exchange.request.find("Content-MD5");
    if (found == exchange.request.end()) {
        return std::nullopt;
    }
    const std::string text(found->value());
    unsigned char digest[18] = {};
    const bool base64 =
        text.size() == 24 && text.compare(22, 2, "==") == 0 &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                               0) == 22 &&
        EVP_DecodeBlock(digest, reinterpret_cast<const unsigned char *>(text.data()), 24) == 18;
    if (!base64) {
        throw RequestError(400, "Content-MD5 is not the base64 of an MD5");
    }
    // EVP_DecodeBlock counts the two padding characters as bytes.
    return to_hex(digest, 16);
}

unsigned part_number(const std::string &text) {
    const bool decimal = !text.empty() && text.size() <= 5 && text[0] != '0' &&
                         text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long number = decimal ? std::stoul(text) : 0;
    if (number < 1 || number > NodeStore::max_part_number) {
        throw RequestError(400, "part_number must be a decimal from 1 to " +
                                    std::to_string(NodeStore::max_part_number));
    }
    return static_cast<unsigned>(number);
}

// The status and reply text that a refusal of the store is answered with.
RequestError answer_to(const NodeFailure &failure) {
    switch (failure.refusal()) {
        case NodeRefusal::not_found:
            return RequestError(404, failure.what());
        case NodeRefusal::conflict:
            return RequestError(409, failure.what());
        case NodeRefusal::no_room:
            return RequestError(507, failure.what());
        case NodeRefusal::too_many_uploads:
            return RequestError(429, failure.what());
        case NodeRefusal::too_large:
            return RequestError(413, failure.what());
        case NodeRefusal::bad_input:
            break;
    }
    return RequestError(400, failure.what());
}

// Serves a request through `handling`, answering the store's refusals with their statuses.
awaitable<void> answering_refusals(awaitable<void> handling) {
    try {
        co_await std::move(handling);
    } catch (const NodeFailure &failure) {
        throw answer_to(failure);
    }
}

awaitable<void> open_or_complete_in(NodeStore &store, const std::string &account,
                                    Exchange &exchange) {
    const std::string key = object_key_from_target(exchange.request.target(), "/mp/");
    const std::string upload_id = single_param(exchange, "upload_id");
    single_param(exchange, "content_type");
    if (single_param(exchange, "file") != key) {
        throw RequestError(400, "the file parameter differs from the path");
    }
    const std::string text = co_await exchange.body.text(http_limits::max_completion_body_bytes);
    if (upload_id.empty()) {
        if (!text.empty()) {
            throw RequestError(400, "opening an upload takes an empty body");
        }
        const std::string id =
            co_await exchange.blocking.run([&] { return store.create_upload(account, key); });
        reply_json(exchange.reply, 200, {{"upload_id", id}});
        co_return;
    }
    const auto parts = parse_completion(text);
    // Joining up to 10,000 parts may take long: on a pool of its own, bounded.
    if (!exchange.lengthy.enter()) {
        exchange.reply.set(boost::beast::http::field::retry_after, "1");
        throw RequestError(503, "too many completions at once; try again shortly");
    }
    co_await exchange.lengthy.run_entered([&] { store.complete(account, key, upload_id, parts); });
    reply_json(exchange.reply, 200, {{"result", true}, {"key", key}});
}

awaitable<void> put_part_in(NodeStore &store, const std::string &account, Exchange &exchange) {
    const std::string key = object_key_from_target(exchange.request.target(), "/mp/");
    const std::string upload_id = single_param(exchange, "upload_id");
    const unsigned number = part_number(single_param(exchange, "part_number"));
    const std::optional<std::string> expected_md5 = content_md5(exchange);
    const auto writer = co_await exchange.blocking.run(
        [&] { return store.begin_part(account, key, upload_id, number); });
    // A slow disk holds up this part alone, not the connections that share its thread.
    co_await exchange.body.single_part([&](const char *data, std::size_t size) -> awaitable<void> {
        co_await exchange.blocking.run([&] { writer->write(data, size); });
    });
    const std::string etag =
        co_await exchange.blocking.run([&] { return store.commit_part(*writer, expected_md5); });
    reply_json(exchange.reply, 200, {{"etag", etag}});
}

}  // namespace

std::vector<PartRef> parse_completion(const std::string &text) {
    const auto refuse = [] {
        return RequestError(400,
                            "the completion body must be {\"parts\": [{\"part_number\": "
                            "N, \"etag\": \"...\"}, ...]}");
    };
    // The parser recurses once per level: a deep text is refused before it gets there.
    if (!json_nesting_within(text, http_limits::max_completion_depth)) {
        throw refuse();
    }
    const auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("parts") || !body["parts"].is_array()) {
        throw refuse();
    }
    std::vector<PartRef> parts;
    for (const auto &entry : body["parts"]) {
        if (!entry.is_object() || !entry.contains("part_number") ||
            !entry["part_number"].is_number_unsigned() || !entry.contains("etag") ||
            !entry["etag"].is_string()) {
            throw refuse();
        }
        const auto number = entry["part_number"].get<std::uint64_t>();
        if (number < 1 || number > NodeStore::max_part_number) {
            throw refuse();
        }
        parts.push_back({static_cast<unsigned>(number), entry["etag"].get<std::string>()});
    }
    return parts;
}

awaitable<void> list_keys(NodeStore &store, const std::string &account, Exchange &exchange) {
    exchange.reply.result(200);
    exchange.reply.set(boost::beast::http::field::content_type, "application/json");
    const auto pieces = std::make_shared<ListingPieces>(
        [&store, account](std::int64_t after, const ListingPieces::Take &take) {
            return store.keys_after(account, after, take);
        });
    exchange.streamed_body = [pieces] { return pieces->next(); };
    co_return;
}

awaitable<void> open_or_complete(NodeStore &store, const std::string &account, Exchange &exchange) {
    co_await answering_refusals(open_or_complete_in(store, account, exchange));
}

awaitable<void> put_part(NodeStore &store, const std::string &account, Exchange &exchange) {
    co_await answering_refusals(put_part_in(store, account, exchange));
}

awaitable<void> put_raw(Exchange &exchange) {
    object_key_from_target(exchange.request.target(), "/raw/");
    Md5 md5;
    co_await exchange.body.stream(
        [&md5](const char *data, std::size_t size) { md5.update(data, size); });
    reply_json(exchange.reply, 200, {{"etag", md5.hex_digest()}});
}

}  // namespace wendrake::service

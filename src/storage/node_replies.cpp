#include "storage/node_replies.h"

#include "core/diag.h"
#include "net/json_diag.h"

namespace {

// The reply object, or nothing after a "request exception:" line.
std::optional<Json> reply_object(const net::Reply &reply) {
    std::string problem;
    std::optional<Json> body = parse_object(reply.body, problem);
    if (!body) {
        diag::request_exception(problem);
    }
    return body;
}

// Nothing, for a reply that does not count, or for none at all.
template <typename Value>
net::Decision<std::optional<Value>> none(net::FailureKind kind) {
    return {std::nullopt, kind};
}

// An exchange without a reply: its "request exception:" line, and the transport's kind.
template <typename Value>
net::Decision<std::optional<Value>> no_reply(const net::Outcome &outcome) {
    diag::request_exception(outcome.failure);
    return none<Value>(outcome.kind);
}

using Keys = std::vector<std::string>;
constexpr net::FailureKind kReply = net::FailureKind::reply;

}  // namespace

net::Decision<std::optional<Keys>> decide_listing(const net::Outcome &outcome) {
    if (!outcome.reply) {
        return none<Keys>(outcome.kind);
    }
    if (outcome.reply->status != 200) {
        return none<Keys>(net::FailureKind::status);
    }
    const std::optional<Json> body = parse_json(outcome.reply->body);
    if (!body || !body->is_object()) {
        return none<Keys>(kReply);
    }
    const auto links = body->find("links");
    if (links == body->end() || !links->is_array()) {
        return none<Keys>(kReply);
    }
    std::vector<std::string> keys;
    keys.reserve(links->size());
    for (const Json &link : *links) {
        if (!link.is_object()) {
            return none<Keys>(kReply);
        }
        const auto key = link.find("key");
        if (key == link.end() || !key->is_string()) {
            return none<Keys>(kReply);
        }
        keys.push_back(key->get<std::string>());
    }
    diag::line(*links);
    return {std::move(keys)};
}

net::Decision<std::optional<UploadId>> decide_create(const net::Outcome &outcome) {
    if (!outcome.reply) {
        return no_reply<UploadId>(outcome);
    }
    diag::line(outcome.reply->status);
    const std::optional<Json> body = reply_object(*outcome.reply);
    if (!body) {
        return none<UploadId>(kReply);
    }
    const auto upload_id = body->find("upload_id");
    if (upload_id == body->end()) {
        diag::request_exception("'upload_id'");
        return none<UploadId>(kReply);
    }
    if (upload_id->is_null()) {
        return none<UploadId>(kReply);
    }
    return {*upload_id};
}

net::Decision<std::optional<Json>> decide_part(const net::Outcome &outcome) {
    if (!outcome.reply) {
        return no_reply<Json>(outcome);
    }
    diag::line(outcome.reply->status);
    if (outcome.reply->status != 200) {
        diag::line("failed");
        return none<Json>(net::FailureKind::status);
    }
    const std::optional<Json> body = reply_object(*outcome.reply);
    if (!body) {
        return none<Json>(kReply);
    }
    const auto etag = body->find("etag");
    if (etag == body->end()) {
        diag::request_exception("'etag'");
        return none<Json>(kReply);
    }
    return {*etag};
}

net::Decision<bool> decide_completion(const net::Outcome &outcome) {
    if (!outcome.reply) {
        diag::request_exception(outcome.failure);
        return {false, outcome.kind};
    }
    diag::line(outcome.reply->status);
    // A node that refuses the completion has not put the file together: taking its reply as done
    // would report a failed upload as a success.
    if (outcome.reply->status < 200 || outcome.reply->status > 299) {
        diag::line("failed");
        return {false, net::FailureKind::status};
    }
    return {true};
}

Json completion_document(const std::vector<PartRecord> &parts) {
    Json list = Json::array();
    for (const PartRecord &part : parts) {
        Json entry = Json::object();
        entry["part_number"] = part.part_number;
        entry["etag"] = part.etag;
        list.push_back(std::move(entry));
    }
    Json document = Json::object();
    document["parts"] = std::move(list);
    return document;
}

#include "storage/node_replies.h"

#include "core/diag.h"
#include "net/json_diag.h"

namespace {

// The reply object, or nothing after a "request exception:" line.
std::optional<Json> reply_object(const net::Reply &reply) {
    std::optional<Json> body = parse_json(reply.body);
    if (!body) {
        diag::request_exception("the reply is not JSON text");
        return std::nullopt;
    }
    if (!body->is_object()) {
        diag::request_exception("the reply is not a JSON object");
        return std::nullopt;
    }
    return body;
}

}  // namespace

std::optional<std::vector<std::string>> decide_listing(const net::Outcome &outcome) {
    if (!outcome.reply || outcome.reply->status != 200) {
        return std::nullopt;
    }
    const std::optional<Json> body = parse_json(outcome.reply->body);
    if (!body || !body->is_object()) {
        return std::nullopt;
    }
    const auto links = body->find("links");
    if (links == body->end() || !links->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> keys;
    keys.reserve(links->size());
    for (const Json &link : *links) {
        if (!link.is_object()) {
            return std::nullopt;
        }
        const auto key = link.find("key");
        if (key == link.end() || !key->is_string()) {
            return std::nullopt;
        }
        keys.push_back(key->get<std::string>());
    }
    diag::line(*links);
    return keys;
}

std::optional<UploadId> decide_create(const net::Outcome &outcome) {
    if (!outcome.reply) {
        diag::request_exception(outcome.failure);
        return std::nullopt;
    }
    diag::line(outcome.reply->status);
    const std::optional<Json> body = reply_object(*outcome.reply);
    if (!body) {
        return std::nullopt;
    }
    const auto upload_id = body->find("upload_id");
    if (upload_id == body->end()) {
        diag::request_exception("'upload_id'");
        return std::nullopt;
    }
    if (upload_id->is_null()) {
        return std::nullopt;
    }
    return *upload_id;
}

std::optional<Json> decide_part(const net::Outcome &outcome) {
    if (!outcome.reply) {
        diag::request_exception(outcome.failure);
        return std::nullopt;
    }
    diag::line(outcome.reply->status);
    if (outcome.reply->status != 200) {
        diag::line("failed");
        return std::nullopt;
    }
    const std::optional<Json> body = reply_object(*outcome.reply);
    if (!body) {
        return std::nullopt;
    }
    const auto etag = body->find("etag");
    if (etag == body->end()) {
        diag::request_exception("'etag'");
        return std::nullopt;
    }
    return *etag;
}

bool decide_completion(const net::Outcome &outcome) {
    if (!outcome.reply) {
        diag::request_exception(outcome.failure);
        return false;
    }
    diag::line(outcome.reply->status);
    // A node that refuses the completion has not put the file together: taking its reply as done
    // would report a failed upload as a success.
    if (outcome.reply->status < 200 || outcome.reply->status > 299) {
        diag::line("failed");
        return false;
    }
    return true;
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

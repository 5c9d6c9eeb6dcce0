/*
 * Fills in replies with a status and a JSON body; errors go through the same path as other
 * replies.
 */
#include "service/http/exchange.h"

#include <nlohmann/json.hpp>

namespace wendrake::service {

namespace http = boost::beast::http;

void reply_json(Reply &reply, int status, const nlohmann::json &body) {
    reply.result(static_cast<unsigned>(status));
    reply.set(http::field::content_type, "application/json");
    reply.body() = body.dump();
}

void reply_error(Reply &reply, int status, const std::string &reason) {
    // reply_json leaves this field in place.
    if (status == 401) {
        reply.set(http::field::www_authenticate, "Bearer");
    }
    reply_json(reply, status, {{"error", reason}});
}

}  // namespace wendrake::service

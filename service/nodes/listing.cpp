/*
 * Builds the listing reply in pieces: each call resumes after the last key handed over, and a call
 * that is handed no key closes the JSON, after which calls return an empty string.
 */
#include "service/nodes/listing.h"

#include <nlohmann/json.hpp>

namespace wendrake::service {

std::string ListingPieces::next() {
    if (done_) {
        return {};
    }
    std::string piece = started_ ? "" : R"({"links":[)";
    started_ = true;
    const std::int64_t last = keys_(after_, [this, &piece](const std::string &key) {
        piece += any_key_ ? R"(,{"key":)" : R"({"key":)";
        piece += nlohmann::json(key).dump();
        piece += '}';
        any_key_ = true;
        return piece.size() < piece_bytes;
    });
    if (last == after_) {
        piece += "]}";
        done_ = true;
    }
    after_ = last;
    return piece;
}

}  // namespace wendrake::service

/*
 * Answers the storage protocol's requests from in-memory maps, so that tests can upload through it
 * and then ask what arrived. Every request reaches answer(), which lists the objects, opens an
 * upload, keeps a part or joins the parts, depending on path, method and upload id. An upload id
 * is tied to one key, parts are kept under id and number, and an object appears only after a
 * completion whose etags match. The public methods set up misbehaviour or read the records under
 * the same mutex; the two hold flags are atomics outside it.
 */
#include "fake_node.h"

#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "net/json.h"

namespace cli_testing {
namespace {

using testing_support::PeerReply;
using testing_support::ReceivedRequest;

std::string md5_hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0xc3 becomes "c3", so the 16 bytes of an MD5
    // make 32 characters.
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// "%2F" becomes "/"; a "%" with fewer than two characters after it is kept as it is, and "+" is
// not turned into a blank.
std::string percent_decoded(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The value of `name` in the query, or "" when it is there bare; nothing-at-all as "\x01".
std::string query_value(const std::string &query, const std::string &name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name) {
            return equals == std::string::npos ? "" : percent_decoded(pair.substr(equals + 1));
        }
        at = end + 1;
    }
    return "\x01";
}

// An empty `end` matches nothing, so the initially empty held_ holds no part back.
bool ends_with(const std::string &text, const std::string &end) {
    return !end.empty() && text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The bytes of the one form part of a multipart/form-data body.
std::string form_part(const ReceivedRequest &request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    const std::size_t start = request.body.find("\r\n\r\n") + 4;
    // With boundary "abc" the closing text is 3 + 8 = 11 bytes. This relies on the boundary being
    // unquoted and the last thing in Content-Type.
    const std::size_t tail = boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
    return request.body.substr(start, request.body.size() - start - tail);
}

}  // namespace

FakeNode::FakeNode() {
    // The handler uses this object's members; peer_ is declared last, so it is destroyed before
    // them.
    peer_.on_request([this](const ReceivedRequest &request) { return answer(request); });
}

void FakeNode::answer_etags(Etags etags) {
    std::lock_guard<std::mutex> lock(mutex_);
    etags_ = etags;
}

void FakeNode::damage_once(const std::string &key_end, long long number) {
    std::lock_guard<std::mutex> lock(mutex_);
    to_damage_.emplace(key_end, number);
}

void FakeNode::hold(const std::string &key_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = key_end;
}

void FakeNode::release() {
    // Nothing resets the flag: after one release, later held parts no longer wait.
    released_ = true;
}

bool FakeNode::holding() const {
    return holding_;
}

std::map<std::string, std::string> FakeNode::objects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_;
}

int FakeNode::arrivals(const std::string &key, long long number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = arrivals_.find({key, number});
    return found == arrivals_.end() ? 0 : found->second;
}

std::vector<std::string> FakeNode::content_md5s() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return content_md5s_;
}

double FakeNode::sending_seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double>(last_part_ - first_opened_).count();
}

PeerReply FakeNode::answer(const ReceivedRequest &request) {
    const std::size_t question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query =
        question == std::string::npos ? "" : request.target.substr(question + 1);
    std::unique_lock<std::mutex> lock(mutex_);
    if (path == "/nixls") {
        Json links = Json::array();
        for (const auto &[key, bytes] : objects_) {
            links.push_back(Json{{"key", key}});
        }
        return PeerReply::json(200, to_ascii_json(Json{{"links", links}}));
    }
    if (path.rfind("/mp/", 0) != 0) {
        return PeerReply::json(404, "{}");
    }
    // Decoded only after the query is split off, so an encoded "?" in a key stays part of the key.
    const std::string key = percent_decoded(path.substr(4));
    const std::string upload_id = query_value(query, "upload_id");
    // A bare upload_id opens an upload; a missing one reads as "\x01", which matches no id and
    // ends in the 404 below.
    if (request.method == "POST" && upload_id.empty()) {
        if (upload_keys_.empty()) {
            first_opened_ = std::chrono::steady_clock::now();
        }
        // Uploads are never removed from the map, so its size gives unused ids: "u1", "u2" and so
        // on.
        const std::string id = "u" + std::to_string(upload_keys_.size() + 1);
        upload_keys_[id] = key;
        return PeerReply::json(200, to_ascii_json(Json{{"upload_id", id}}));
    }
    // count() comes first because operator[] would insert an unknown id and shift the numbering.
    if (upload_keys_.count(upload_id) == 0 || upload_keys_[upload_id] != key) {
        return PeerReply::json(404, R"({"error":"no such upload"})");
    }
    if (request.method == "PUT") {
        const long long number = std::stoll(query_value(query, "part_number"));
        std::string bytes = form_part(request);
        content_md5s_.push_back(request.header("Content-MD5").value_or(""));
        last_part_ = std::chrono::steady_clock::now();
        ++arrivals_[{key, number}];
        // One entry is used up per damaged arrival, so a repeat of the part is kept intact. An
        // empty part leaves its entry waiting.
        for (auto damage = to_damage_.begin(); damage != to_damage_.end(); ++damage) {
            if (damage->second == number && ends_with(key, damage->first) && !bytes.empty()) {
                bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
                to_damage_.erase(damage);
                break;
            }
        }
        // Taken after the damage, so an MD5 etag differs from that of the bytes sent. The opaque
        // form counts arrivals: part 2 gets "p2-1", then "p2-2" when sent again.
        const std::string etag =
            etags_ == Etags::md5
                ? "\"" + md5_hex(bytes) + "\""
                : "p" + std::to_string(number) + "-" + std::to_string(arrivals_[{key, number}]);
        parts_[{upload_id, number}] = {bytes, etag};
        if (ends_with(key, held_)) {
            holding_ = true;
            // Waiting with the mutex held would block other requests and the test's own queries.
            lock.unlock();
            while (!released_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return PeerReply::json(200, to_ascii_json(Json{{"etag", etag}}));
    }
    const std::optional<Json> document = parse_json(request.body);
    std::string object;
    // Parts are joined in the order the request lists them, not by number.
    for (const Json &entry : document->at("parts")) {
        const auto &[bytes, etag] =
            parts_.at({upload_id, entry.at("part_number").get<long long>()});
        if (entry.at("etag") != etag) {
            return PeerReply::json(400, R"({"error":"etag differs"})");
        }
        object += bytes;
    }
    // Reached only when every etag matched, so a refused completion leaves any earlier object
    // under this key unchanged.
    objects_[key] = object;
    return PeerReply::json(200, to_ascii_json(Json{{"result", true}, {"key", key}}));
}

}  // namespace cli_testing

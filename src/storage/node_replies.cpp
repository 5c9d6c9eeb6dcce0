#include "storage/node_replies.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// Reads a listing reply in one pass, keeping only the keys and the text of the `links` line; a
// parsed document of the whole reply would cost several times the tree it is shown as. Each entry
// of `links` is taken in as a value of its own and written out at once, so the line and the keys
// are those of the parsed reply, duplicate members included (the last one counts, in the place of
// the first), and a later `links` member replaces an earlier one. Arrays and objects nested deeper
// than kMaxJsonNesting end the reading, as they end parse_json.
class ListingReader {
  public:
    bool links_read() const { return links_ == Links::read; }
    const std::string &links_line() const { return line_; }
    TextList take_keys() { return std::move(keys_); }

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const std::string &) { return value(v); }
    bool string(std::string &v) { return value(v); }
    bool binary(Json::binary_t &) { return false; }  // not in JSON text

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string &name) {
        if (!open_.empty()) {
            member_ = &(*open_.back())[name];
        } else if (depth_ == kReply) {
            links_next_ = name == "links";
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        return false;
    }

  private:
    // Depths of the reply object, the `links` list and its entries.
    static constexpr std::size_t kReply = 1;
    static constexpr std::size_t kLinks = 2;
    static constexpr std::size_t kEntry = 3;
    enum class Links { none, reading, read, refused };

    template <typename Value>
    bool value(Value &&v) {
        if (!open_.empty()) {
            place(Json(std::forward<Value>(v)));
        } else if (links_next_ || (links_ == Links::reading && depth_ == kLinks)) {
            refuse();  // `links` or one of its entries is not a list or an object
        }
        return true;
    }

    bool open(Json container) {
        if (++depth_ > kMaxJsonNesting) {
            return false;
        }
        const bool is_object = container.is_object();
        if (!open_.empty()) {
            open_.push_back(place(std::move(container)));
        } else if (links_next_) {
            links_next_ = false;
            if (!is_object) {
                links_ = Links::reading;
                keys_.clear();
                line_ = "[";
            } else {
                refuse();
            }
        } else if (links_ == Links::reading && depth_ == kEntry) {
            if (is_object) {
                entry_ = std::move(container);
                open_.push_back(&entry_);
            } else {
                refuse();
            }
        }
        return true;
    }

    bool close() {
        if (!open_.empty()) {
            open_.pop_back();
            if (open_.empty()) {
                take_entry();
            }
        } else if (links_ == Links::reading && depth_ == kLinks) {
            links_ = Links::read;
            line_ += ']';
        }
        --depth_;
        return true;
    }

    // Puts a value into the open entry: the next element of a list, or the member just named.
    Json *place(Json v) {
        Json &container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(v));
            return &container.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    void take_entry() {
        const auto found = entry_.find("key");
        if (found == entry_.end() || !found->is_string()) {
            refuse();
            return;
        }
        keys_.push_back(found->get_ref<const std::string &>());
        if (line_.size() > 1) {
            line_ += ", ";
        }
        append_ascii_json(line_, entry_);
    }

    void refuse() {
        links_next_ = false;
        links_ = Links::refused;
        keys_.clear();
        line_.clear();
    }

    std::size_t depth_ = 0;
    bool links_next_ = false;  // the value that starts next is the reply's `links`
    Links links_ = Links::none;
    TextList keys_;
    std::string line_;
    Json entry_;                // the entry of `links` being read
    std::vector<Json *> open_;  // its open lists and objects, innermost last
    Json *member_ = nullptr;    // the member of the innermost open object named last
};

}  // namespace

std::optional<TextList> decide_listing(const net::Outcome &outcome) {
    if (!outcome.reply || outcome.reply->status != 200) {
        return std::nullopt;
    }
    ListingReader reader;
    const std::string &body = outcome.reply->body;
    if (!Json::sax_parse(body.begin(), body.end(), &reader) || !reader.links_read()) {
        return std::nullopt;
    }
    diag::write_line(reader.links_line());
    return reader.take_keys();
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

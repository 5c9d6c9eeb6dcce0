#include "storage/node_replies.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "net/json_diag.h"
#include "net/plain_json.h"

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

constexpr net::FailureKind kUnusableReply = net::FailureKind::reply;

// How a ListingReader comes to the `links` line.
enum class LinksLine {
    // Not written: the reader notes where `links` stands in a plain reply's text, whose texts
    // need no escapes and whose numbers are written as the line writes them, so that only its
    // blanks differ from the line's (PlainLinksLine).
    from_text,
    // Written out as the parts of each entry arrive.
    written,
    // Written from each entry taken in whole, after its end.
    whole_entries,
};

// Reads a listing reply in one pass, keeping only the keys and what makes the `links` line; a
// parsed document of the whole reply would cost several times the tree it is shown as. The line
// and the keys are those of the parsed reply: a later `links` member replaces an earlier one, and
// arrays and objects nested deeper than kMaxJsonNesting end the reading, as they end parse_json.
// A parsed object keeps the last of two members of one name, in the place of the first, which a
// line written or taken as the entries come cannot show: a repeated name inside `links` ends the
// reading, and the reply is read again with each entry taken in whole before it is written.
class ListingReader {
  public:
    // A written line is about as long as the reply: room for it is set aside once, untouched
    // until written, rather than grown and copied a few dozen times. A line from the text needs
    // the offset where the plain reader stands.
    ListingReader(LinksLine line, std::size_t reply_bytes, const std::size_t *read_up_to = nullptr)
        : line_from_(line), read_up_to_(read_up_to) {
        if (line != LinksLine::from_text) {
            line_.reserve(reply_bytes);
        }
    }

    bool links_read() const { return links_ == Links::read; }
    bool repeated_name() const { return repeated_name_; }
    // The line, when it is written as the entries come or taken in whole.
    const std::string &links_line() const { return line_; }
    // For a line from the text: where `links` stands in it, its brackets included.
    std::pair<std::size_t, std::size_t> links_place() const { return {links_begin_, links_end_}; }
    TextList take_keys() { return std::move(keys_); }

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const std::string &) { return value(v); }
    bool string(std::string &v) { return value(v); }
    bool binary(Json::binary_t &) { return false; }  // not in JSON text

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string &name) {
        if (!in_entry()) {
            links_next_ = depth_ == kReply && name == "links";
        } else if (line_from_ == LinksLine::whole_entries) {
            member_ = &whole_member(name);
        } else {
            if (!innermost().names.insert(name)) {
                repeated_name_ = true;
                return false;
            }
            if (line_from_ == LinksLine::written) {
                next_item();
                append_ascii_json_text(line_, name);
                line_.append(": ", 2);
            }
            key_next_ = depth_ == kEntry && std::string_view(name) == "key";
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

    // The member names an open object has had. The first few are compared one by one, in place
    // (an entry has a handful of members, and a hash set per entry cost more than the rest of the
    // reading); past them every name goes through a hash set, so that an object of a million
    // members is checked for a repeat in a million steps, not half a million million.
    class MemberNames {
      public:
        void clear() {
            few_count_ = 0;
            if (many_.empty()) {
                return;
            }
            // clear() walks every bucket: a set that grew large is dropped instead, or each
            // later object of a few more names than kFew would pay for the largest one again.
            if (many_.bucket_count() > 16 * kFew) {
                std::unordered_set<std::string>().swap(many_);
            } else {
                many_.clear();
            }
        }
        // False when the object has had the name before.
        bool insert(const std::string &name) {
            if (few_count_ < kFew) {
                for (std::size_t i = 0; i < few_count_; ++i) {
                    if (few_[i] == name) {
                        return false;
                    }
                }
                few_[few_count_++] = name;
                return true;
            }
            if (many_.empty()) {
                many_.insert(few_.begin(), few_.end());
            }
            return many_.insert(name).second;
        }

      private:
        static constexpr std::size_t kFew = 8;
        // Kept from object to object, so that their strings keep their room.
        std::array<std::string, kFew> few_;
        std::size_t few_count_ = 0;
        std::unordered_set<std::string> many_;
    };

    // A list or object open in the line: whether it has an item yet, and its member names.
    struct Level {
        bool object = false;
        bool has_items = false;
        MemberNames names;
    };

    // Whether the parser stands inside an entry of the `links` being read.
    bool in_entry() const { return links_ == Links::reading && depth_ >= kEntry; }

    template <typename Value>
    bool value(Value &&v) {
        if (in_entry()) {
            if (line_from_ == LinksLine::whole_entries) {
                place(Json(std::forward<Value>(v)));
                return true;
            }
            using Kind = std::decay_t<Value>;
            if constexpr (std::is_same_v<Kind, std::string>) {
                // An entry names its key once here (a second `key` is a repeated name), so it
                // is kept at once; the entry's end refuses an entry without one.
                if (key_next_) {
                    keys_.push_back(v);
                    entry_key_text_ = true;
                }
            }
            if (line_from_ == LinksLine::written) {
                write_value(v);
            }
            key_next_ = false;
        } else if (links_next_ || (links_ == Links::reading && depth_ == kLinks)) {
            refuse();  // `links` or one of its entries is not a list or an object
        }
        return true;
    }

    template <typename Value>
    void write_value(const Value &v) {
        using Kind = std::decay_t<Value>;
        if (!innermost().object) {
            next_item();
        }
        if constexpr (std::is_same_v<Kind, std::string>) {
            append_ascii_json_text(line_, v);
        } else if constexpr (std::is_integral_v<Kind> && !std::is_same_v<Kind, bool>) {
            // Whole numbers in decimal, as the writer has them, without a value made for each.
            char digits[24];
            const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, v);
            line_.append(digits, end.ptr);
        } else {
            append_ascii_json(line_, Json(v));
        }
    }

    bool open(bool is_object) {
        if (++depth_ > kMaxJsonNesting) {
            return false;
        }
        if (links_next_) {
            links_next_ = false;
            if (is_object) {
                refuse();
                return true;
            }
            links_ = Links::reading;
            keys_.clear();
            if (line_from_ == LinksLine::from_text) {
                links_begin_ = *read_up_to_ - 1;
            } else {
                line_ = "[";
            }
            open_levels_ = 0;
            enter_level(false);
        } else if (in_entry()) {
            if (depth_ == kEntry && !is_object) {
                refuse();
            } else if (line_from_ == LinksLine::whole_entries) {
                Json container = is_object ? Json::object() : Json::array();
                open_.push_back(depth_ == kEntry ? &(entry_ = std::move(container))
                                                 : place(std::move(container)));
                member_at_.emplace_back();
            } else {
                if (line_from_ == LinksLine::written) {
                    if (!innermost().object) {
                        next_item();
                    }
                    line_ += is_object ? '{' : '[';
                }
                enter_level(is_object);
                key_next_ = false;
                entry_key_text_ = entry_key_text_ && depth_ > kEntry;
            }
        }
        return true;
    }

    bool close() {
        if (in_entry()) {
            if (line_from_ == LinksLine::whole_entries) {
                open_.pop_back();
                member_at_.pop_back();
                if (open_.empty()) {
                    take_whole_entry();
                }
            } else {
                if (line_from_ == LinksLine::written) {
                    line_ += innermost().object ? '}' : ']';
                }
                --open_levels_;
                if (depth_ == kEntry) {
                    take_key();
                }
            }
        } else if (links_ == Links::reading && depth_ == kLinks) {
            links_ = Links::read;
            if (line_from_ == LinksLine::from_text) {
                links_end_ = *read_up_to_;
            } else {
                line_ += ']';
            }
        }
        --depth_;
        return true;
    }

    // The levels are kept when they close and taken again by the next list or object opened at
    // their depth; there are at most kMaxJsonNesting of them.
    void enter_level(bool is_object) {
        if (open_levels_ == levels_.size()) {
            levels_.emplace_back();
        }
        Level &level = levels_[open_levels_++];
        level.object = is_object;
        level.has_items = false;
        level.names.clear();
    }
    Level &innermost() { return levels_[open_levels_ - 1]; }

    // ", " before every item of a list or object but its first.
    void next_item() {
        Level &level = innermost();
        if (level.has_items) {
            line_.append(", ", 2);
        }
        level.has_items = true;
    }

    void take_key() {
        if (!entry_key_text_) {
            refuse();
            return;
        }
        entry_key_text_ = false;
    }

    // The member of that name of the innermost open object, a null one added at its end when the
    // object has none yet. An ordered JSON object finds a name by a walk over its members: the
    // open objects keep their members' places by name themselves.
    Json &whole_member(const std::string &name) {
        Json::object_t &members = open_.back()->get_ref<Json::object_t &>();
        const auto [at, added] = member_at_.back().try_emplace(name, members.size());
        if (added) {
            static_cast<Json::object_t::Container &>(members).emplace_back(name, nullptr);
        }
        return (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    }

    // Puts a value into the entry taken in whole: the next element of a list, or the member just
    // named.
    Json *place(Json v) {
        Json &container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(v));
            return &container.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    void take_whole_entry() {
        const auto found = entry_.find("key");
        if (found == entry_.end() || !found->is_string()) {
            refuse();
            return;
        }
        keys_.push_back(found->get_ref<const std::string &>());
        if (line_.size() > 1) {
            line_.append(", ", 2);
        }
        append_ascii_json(line_, entry_);
    }

    void refuse() {
        links_next_ = false;
        links_ = Links::refused;
        keys_.clear();
        line_.clear();
    }

    LinksLine line_from_;
    const std::size_t *read_up_to_;
    std::size_t links_begin_ = 0;
    std::size_t links_end_ = 0;
    std::size_t depth_ = 0;
    bool links_next_ = false;  // the value that starts next is the reply's `links`
    Links links_ = Links::none;
    bool repeated_name_ = false;
    TextList keys_;
    std::string line_;

    // Written as they arrive: the open lists and objects with the member names of each, and
    // whether the entry's `key` has come as a text.
    std::vector<Level> levels_;
    std::size_t open_levels_ = 0;
    bool key_next_ = false;  // the value that comes next is the entry's `key`
    bool entry_key_text_ = false;

    // Taken in whole: the entry, its open lists and objects (innermost last) with the places of
    // each one's members by name, and the member of the innermost open object named last.
    Json entry_;
    std::vector<Json *> open_;
    std::vector<std::unordered_map<std::string, std::size_t>> member_at_;
    Json *member_ = nullptr;
};

// Writes the `links` line of a list that the plain reader took, from its text. Such a text's
// texts and numbers stand as the line writes them, so the line is the text without the blanks
// outside its texts and with one space after each comma and colon there. The text goes out in
// runs that are already the line's: a reply written with the line's blanks is a single run,
// written straight from the reply; runs between the changes a compact reply needs are gathered
// in a buffer first.
class PlainLinksLine {
  public:
    explicit PlainLinksLine(diag::PiecedLine &line) : line_(line) {}

    void write(std::string_view text) {
        const char *at = text.data();
        const char *const end = at + text.size();
        const char *run = at;
        while (at < end) {
            const char c = *at;
            if (c == '"') {
                // A plain text has no quote inside: the next one ends it.
                at = static_cast<const char *>(
                         std::memchr(at + 1, '"', static_cast<std::size_t>(end - at - 1))) +
                     1;
            } else if (c == ',' || c == ':') {
                ++at;
                if (at + 1 < end && at[0] == ' ' && !is_blank(at[1])) {
                    ++at;  // already the line's
                    continue;
                }
                add(run, at);
                add(" ");
                at = after_blanks(at, end);
                run = at;
            } else if (is_blank(c)) {
                add(run, at);
                at = after_blanks(at, end);
                run = at;
            } else {
                ++at;
            }
        }
        add(run, end);
        flush();
    }

  private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static const char *after_blanks(const char *at, const char *end) {
        while (at < end && is_blank(*at)) {
            ++at;
        }
        return at;
    }

    void add(const char *begin, const char *end) {
        add(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    }
    void add(std::string_view piece) {
        if (piece.size() > gathered_.size() - used_) {
            flush();
            if (piece.size() > gathered_.size() / 2) {
                line_.append(piece);
                return;
            }
        }
        std::memcpy(gathered_.data() + used_, piece.data(), piece.size());
        used_ += piece.size();
    }
    void flush() {
        line_.append(std::string_view(gathered_.data(), used_));
        used_ = 0;
    }

    diag::PiecedLine &line_;
    std::array<char, std::size_t{1} << 16> gathered_{};
    std::size_t used_ = 0;
};

}  // namespace

net::Decision<std::optional<TextList>> decide_listing(const net::Outcome &outcome) {
    if (!outcome.reply) {
        return none<TextList>(outcome.kind);
    }
    if (outcome.reply->status != 200) {
        return none<TextList>(net::FailureKind::status);
    }
    const std::string &body = outcome.reply->body;
    // Nodes write plain JSON, which its own reader takes several times faster than nlohmann's
    // parser, and whose `links` text is the line but for its blanks; a reply in any other form is
    // read again by that parser, the line written as the entries come.
    std::size_t read_up_to = 0;
    ListingReader reader(LinksLine::from_text, body.size(), &read_up_to);
    bool from_text = false;
    bool parsed = false;
    switch (read_plain_json(body, reader, &read_up_to)) {
        case PlainJson::read:
            parsed = true;
            from_text = true;
            break;
        case PlainJson::stopped:
            break;
        case PlainJson::not_plain:
            reader = ListingReader(LinksLine::written, body.size());
            parsed = Json::sax_parse(body.begin(), body.end(), &reader);
            break;
    }
    if (!parsed && reader.repeated_name()) {
        reader = ListingReader(LinksLine::whole_entries, body.size());
        parsed = Json::sax_parse(body.begin(), body.end(), &reader);
    }
    if (!parsed || !reader.links_read()) {
        return none<TextList>(kUnusableReply);
    }
    if (from_text) {
        const auto [begin, end] = reader.links_place();
        diag::PiecedLine line;
        PlainLinksLine(line).write(std::string_view(body).substr(begin, end - begin));
    } else {
        diag::write_line(reader.links_line());
    }
    return {reader.take_keys()};
}

net::Decision<std::optional<UploadId>> decide_create(const net::Outcome &outcome) {
    if (!outcome.reply) {
        return no_reply<UploadId>(outcome);
    }
    diag::line(outcome.reply->status);
    const std::optional<Json> body = reply_object(*outcome.reply);
    if (!body) {
        return none<UploadId>(kUnusableReply);
    }
    const auto upload_id = body->find("upload_id");
    if (upload_id == body->end()) {
        diag::request_exception("'upload_id'");
        return none<UploadId>(kUnusableReply);
    }
    if (upload_id->is_null()) {
        return none<UploadId>(kUnusableReply);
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
        return none<Json>(kUnusableReply);
    }
    const auto etag = body->find("etag");
    if (etag == body->end()) {
        diag::request_exception("'etag'");
        return none<Json>(kUnusableReply);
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

bool transient(const net::Outcome &outcome) {
    if (outcome.reply) {
        const long status = outcome.reply->status;
        return status == 408 || status == 429 || (status >= 500 && status <= 599);
    }
    switch (outcome.kind) {
        case net::FailureKind::connect:
        case net::FailureKind::timeout:
        case net::FailureKind::closed:
        case net::FailureKind::cut_off:
            return true;
        default:
            return false;
    }
}

bool never_sent(const net::Outcome &outcome) {
    return !outcome.reply && outcome.kind == net::FailureKind::connect;
}

bool upload_unknown(const net::Outcome &outcome) {
    return outcome.reply && (outcome.reply->status == 404 ||
                             (outcome.reply->status == 400 &&
                              outcome.reply->body.find("never sent") != std::string::npos));
}

bool digest_refused(const net::Outcome &outcome) {
    return outcome.reply && outcome.reply->status == 400 &&
           (outcome.reply->body.find("BadDigest") != std::string::npos ||
            outcome.reply->body.find("its Content-MD5 says") != std::string::npos);
}

bool etag_contradicts(const Json &etag, std::string_view md5_hex) {
    if (!etag.is_string()) {
        return false;
    }
    std::string_view text = etag.get_ref<const std::string &>();
    if (text.size() == 34 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, 32);
    }
    const auto is_hex_digit = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    };
    if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_hex_digit)) {
        return false;
    }
    return !std::equal(text.begin(), text.end(), md5_hex.begin(), md5_hex.end(),
                       [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                       });
}

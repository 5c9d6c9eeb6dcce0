#include "account/account_replies.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTextCodec>

#include <stdexcept>
#include <utility>

#include "core/diag.h"
#include "net/json.h"
#include "net/json_diag.h"

namespace {

constexpr int kUtf8Mib = 106;

// Why a reply cannot be used. The text never quotes the login reply, the token or
// the password, since it ends up in a diagnostic line.
class Problem : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The charset parameter of a Content-Type value, without quotes; empty when there is none.
QByteArray charset_of(const std::string &content_type) {
    const QList<QByteArray> parts = QByteArray::fromStdString(content_type).split(';');
    for (int i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const int equals = parameter.indexOf('=');
        if (equals > 0 && parameter.left(equals).trimmed().toLower() == "charset") {
            QByteArray value = parameter.mid(equals + 1).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
                value = value.mid(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

// The body as UTF-8 text: converted from the charset that the reply names, or taken as it is
// when it names none, UTF-8 or one that is not known. UTF-8 is never run through a codec, which
// would quietly mend bytes that are not UTF-8 and make text of what is not.
std::string body_as_utf8(const net::Reply &reply) {
    const QByteArray charset = charset_of(reply.content_type);
    QTextCodec *codec = charset.isEmpty() ? nullptr : QTextCodec::codecForName(charset);
    if (codec == nullptr || codec->mibEnum() == kUtf8Mib) {
        return reply.body;
    }
    return codec->toUnicode(reply.body.data(), static_cast<int>(reply.body.size()))
        .toUtf8()
        .toStdString();
}

Json reply_object(const net::Reply &reply) {
    std::string problem;
    std::optional<Json> body = parse_object(body_as_utf8(reply), problem);
    if (!body) {
        throw Problem(problem);
    }
    return std::move(*body);
}

const Json &member(const Json &object, const char *name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        throw Problem(std::string("'") + name + "'");
    }
    return *found;
}

net::Decision<LoginOutcome> failed(net::FailureKind kind) {
    return {{LoginOutcome::Kind::failed, {}}, kind};
}

using NodeList = net::Decision<std::optional<std::vector<std::string>>>;

NodeList empty_list(net::FailureKind kind) {
    return {std::vector<std::string>{}, kind};
}

}  // namespace

net::Decision<LoginOutcome> decide_login(const net::Outcome &outcome) {
    if (!outcome.reply) {
        diag::line(outcome.failure);
        return failed(outcome.kind);
    }
    if (outcome.reply->status != 200) {
        return failed(net::FailureKind::status);
    }
    try {
        const Json body = reply_object(*outcome.reply);
        if (!is_truthy(member(body, "result"))) {
            return {{LoginOutcome::Kind::rejected, {}}};
        }
        const Json &data = member(body, "data");
        if (!data.is_object()) {
            throw Problem("'data' is not an object");
        }
        const Json &token = member(data, "refresh_token");
        if (!token.is_string()) {
            throw Problem("'refresh_token' is not a text");
        }
        return {{LoginOutcome::Kind::accepted, token.get<std::string>()}};
    } catch (const Problem &problem) {
        diag::line(problem.what());
        return failed(net::FailureKind::reply);
    }
}

NodeList decide_node_list(const net::Outcome &outcome) {
    if (!outcome.reply) {
        return {std::nullopt, outcome.kind};
    }
    if (outcome.reply->status != 200) {
        return {std::nullopt, net::FailureKind::status};
    }
    Json data;
    try {
        data = member(reply_object(*outcome.reply), "data");
    } catch (const Problem &problem) {
        diag::request_exception(problem.what());
        return empty_list(net::FailureKind::reply);
    }
    diag::line(data);
    if (!is_truthy(data)) {
        return empty_list(net::FailureKind::none);
    }
    if (!data.is_array()) {
        diag::request_exception("'data' is not an array");
        return empty_list(net::FailureKind::reply);
    }
    std::vector<std::string> addresses;
    bool all_texts = true;
    net::FailureKind kind = net::FailureKind::none;
    for (const Json &record : data) {
        if (!record.is_object()) {
            diag::request_exception("a node record is not an object");
            kind = net::FailureKind::reply;
            break;
        }
        const auto address = record.find("dedicatedip");
        if (address == record.end()) {
            diag::request_exception("'dedicatedip'");
            kind = net::FailureKind::reply;
            break;
        }
        if (address->is_string()) {
            addresses.push_back(address->get<std::string>());
        } else {
            all_texts = false;
        }
    }
    if (!all_texts) {
        return {std::nullopt, net::FailureKind::reply};
    }
    return {std::move(addresses), kind};
}

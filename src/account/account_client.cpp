#include "account/account_client.h"

#include <crypt.h>
#include <string.h>
#include <QByteArray>
#include <QDesktopServices>
#include <QList>
#include <QString>
#include <QTextCodec>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/client_state.h"
#include "core/diag.h"
#include "core/settings.h"
#include "net/encoding.h"
#include "net/json.h"
#include "net/json_diag.h"
#include "net/secret.h"
#include "net/transport.h"

namespace {

// bcrypt reads at most this many bytes of the password.
constexpr std::size_t kBcryptKeyBytes = 72;
constexpr int kBcryptCost = 10;
constexpr int kUtf8Mib = 106;

// Why a reply, or the hash, cannot be used. The text never quotes the login reply, the token or
// the password, since it ends up in a diagnostic line.
class Problem : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// crypt_data holds the salt, the password and bcrypt's working state; all of it is cleared
// before the memory goes back.
struct WipeCryptData {
    void operator()(crypt_data *data) const {
        explicit_bzero(data, sizeof *data);
        delete data;
    }
};

// The 60-character bcrypt text of the password with a fresh salt from the system's random
// source. Only the first 72 bytes are handed over: bcrypt reads no more of them, and a long
// password then stays clear of libxcrypt's own length limit.
SecretText bcrypt_text(const std::string &password) {
    const std::size_t used = std::min(password.size(), kBcryptKeyBytes);
    if (password.find('\0') < used) {
        // bcrypt takes the password as a C string and would silently drop everything after it.
        throw Problem("cannot compute the bcrypt hash: the password holds a NUL character");
    }
    std::unique_ptr<crypt_data, WipeCryptData> data(new crypt_data());
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, data->setting,
                         static_cast<int>(sizeof data->setting)) == nullptr) {
        throw Problem(std::string("cannot make a bcrypt salt: ") + strerror(errno));
    }
    std::copy_n(password.data(), used, data->input);
    data->input[used] = '\0';
    if (crypt_rn(data->input, data->setting, data.get(), static_cast<int>(sizeof *data)) ==
        nullptr) {
        throw Problem(std::string("cannot compute the bcrypt hash: ") + strerror(errno));
    }
    return SecretText(std::string(data->output));
}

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
    std::optional<Json> body = parse_json(body_as_utf8(reply));
    if (!body) {
        throw Problem("the reply body is not JSON text");
    }
    if (!body->is_object()) {
        throw Problem("the reply body is not a JSON object");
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

LoginOutcome failed() {
    return {LoginOutcome::Kind::failed, {}};
}

}  // namespace

LoginOutcome decide_login(const net::Outcome &outcome) {
    if (!outcome.reply) {
        diag::line(outcome.failure);
        return failed();
    }
    if (outcome.reply->status != 200) {
        return failed();
    }
    try {
        const Json body = reply_object(*outcome.reply);
        if (!is_truthy(member(body, "result"))) {
            return {LoginOutcome::Kind::rejected, {}};
        }
        const Json &data = member(body, "data");
        if (!data.is_object()) {
            throw Problem("'data' is not an object");
        }
        const Json &token = member(data, "refresh_token");
        if (!token.is_string()) {
            throw Problem("'refresh_token' is not a text");
        }
        return {LoginOutcome::Kind::accepted, token.get<std::string>()};
    } catch (const Problem &problem) {
        diag::line(problem.what());
        return failed();
    }
}

std::optional<std::vector<std::string>> decide_node_list(const net::Outcome &outcome) {
    if (!outcome.reply || outcome.reply->status != 200) {
        return std::nullopt;
    }
    Json data;
    try {
        data = member(reply_object(*outcome.reply), "data");
    } catch (const Problem &problem) {
        diag::request_exception(problem.what());
        return std::vector<std::string>{};
    }
    diag::line(data);
    if (!is_truthy(data)) {
        return std::vector<std::string>{};
    }
    if (!data.is_array()) {
        diag::request_exception("'data' is not an array");
        return std::vector<std::string>{};
    }
    std::vector<std::string> addresses;
    bool all_texts = true;
    for (const Json &record : data) {
        if (!record.is_object()) {
            diag::request_exception("a node record is not an object");
            break;
        }
        const auto address = record.find("dedicatedip");
        if (address == record.end()) {
            diag::request_exception("'dedicatedip'");
            break;
        }
        if (address->is_string()) {
            addresses.push_back(address->get<std::string>());
        } else {
            all_texts = false;
        }
    }
    if (!all_texts) {
        return std::nullopt;
    }
    return addresses;
}

LoginOutcome post_login(const std::string &mail, const std::string &password) {
    try {
        const SecretText hash = bcrypt_text(password);
        const SecretText encoded_hash(form_encode(hash.str()));
        const std::string encoded_mail = form_encode(mail);
        // Reserved up front so that no growing leaves a copy of the hash behind.
        SecretText body;
        body.str().reserve(encoded_mail.size() + encoded_hash.str().size() + 16);
        body.str().append("email=").append(encoded_mail);
        body.str().append("&password=").append(encoded_hash.str());

        net::Request request;
        request.method = net::Method::Post;
        request.url = settings::login_url();
        request.headers = {"Content-Type: application/x-www-form-urlencoded"};
        request.body = body.str();
        net::Transport transport{std::string(settings::ca_bundle)};
        return decide_login(transport.perform(request));
    } catch (const std::exception &error) {
        diag::line(error.what());
        return failed();
    }
}

std::optional<std::vector<std::string>> fetch_node_list() {
    try {
        net::Request request;
        request.url = settings::node_list_url();
        request.headers = {bearer_header()};
        net::Transport transport{std::string(settings::ca_bundle)};
        return decide_node_list(transport.perform(request));
    } catch (const std::exception &) {
        // The exchange could not even be set up: no reply, which the caller reports.
        return std::nullopt;
    }
}

void open_registration_page() {
    // The address is already in its encoded form; strict parsing keeps it byte for byte,
    // "#/Zendric" included as the fragment that the page's router reads.
    QDesktopServices::openUrl(
        QUrl::fromEncoded(QByteArray::fromStdString(settings::tavish_url()), QUrl::StrictMode));
}

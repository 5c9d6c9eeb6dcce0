#include "account/account_client.h"

#include <crypt.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>

#include "account/account_replies.h"
#include "account/account_requests.h"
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

// Each exchange on a connection of its own: a call carries nothing over from the one before.
net::Transport account_transport() {
    return net::Transport{std::string(settings::ca_bundle)};
}

// crypt_data holds the salt, the password and bcrypt's working state; all of it is cleared
// before the memory goes back.
struct WipeCryptData {
    void operator()(crypt_data *data) const {
        explicit_bzero(data, sizeof *data);
        delete data;
    }
};

}  // namespace

// Only the first 72 bytes are handed over: bcrypt reads no more of them, and a long password
// then stays clear of libxcrypt's own length limit.
SecretText bcrypt_text(const std::string &password) {
    const std::size_t used = std::min(password.size(), kBcryptKeyBytes);
    if (password.find('\0') < used) {
        // bcrypt takes the password as a C string and would silently drop everything after it.
        throw std::runtime_error(
            "cannot compute the bcrypt hash: the password holds a NUL character");
    }
    std::unique_ptr<crypt_data, WipeCryptData> data(new crypt_data());
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, data->setting,
                         static_cast<int>(sizeof data->setting)) == nullptr) {
        throw std::runtime_error(std::string("cannot make a bcrypt salt: ") + strerror(errno));
    }
    std::copy_n(password.data(), used, data->input);
    data->input[used] = '\0';
    if (crypt_rn(data->input, data->setting, data.get(), static_cast<int>(sizeof *data)) ==
        nullptr) {
        throw std::runtime_error(std::string("cannot compute the bcrypt hash: ") + strerror(errno));
    }
    return SecretText(std::string(data->output));
}

LoginOutcome post_login(const std::string &mail, const std::string &password) {
    try {
        SecretText form;
        account_requests::login_form(mail, bcrypt_text(password).str(), form);
        return decide_login(account_transport().perform(
                                account_requests::login(settings::login_url(), form)))
            .value;
    } catch (const std::exception &error) {
        diag::line(error.what());
        return {LoginOutcome::Kind::failed, {}};
    }
}

std::optional<std::vector<std::string>> fetch_node_list() {
    try {
        return decide_node_list(account_transport().perform(account_requests::node_list(
                                    settings::node_list_url(), bearer_header())))
            .value;
    } catch (const std::exception &) {
        // The exchange could not even be set up: no reply, which the caller reports.
        return std::nullopt;
    }
}

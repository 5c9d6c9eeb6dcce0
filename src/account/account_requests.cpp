/*
 * Builds the login form and the two account service requests from their arguments alone; the form
 * is filled first, then handed to login.
 */
#include "account/account_requests.h"

#include <utility>

#include "net/encoding.h"

namespace account_requests {

void login_form(const std::string &mail, const std::string &bcrypt_text, SecretText &form) {
    // The encoded copy is as sensitive as the hash, hence a SecretText too.
    const SecretText encoded_hash(form_encode(bcrypt_text));
    const std::string encoded_mail = form_encode(mail);
    // Reserved up front so that no growing leaves a copy of the hash behind.
    wipe(form.str());
    // The 16 is the fixed text: "email=" has 6 characters and "&password=" has 10.
    form.str().reserve(encoded_mail.size() + encoded_hash.str().size() + 16);
    form.str().append("email=").append(encoded_mail);
    form.str().append("&password=").append(encoded_hash.str());
}

net::Request login(std::string url, const SecretText &form) {
    net::Request request;
    request.method = net::Method::Post;
    request.url = std::move(url);
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    request.body = form.str();
    return request;
}

net::Request node_list(std::string url, std::string bearer_header) {
    net::Request request;
    request.method = net::Method::Get;
    request.url = std::move(url);
    request.headers = {std::move(bearer_header)};
    // Only the list gets this bound; login keeps the request's default.
    request.max_body = net::kListReplyLimit;
    return request;
}

}  // namespace account_requests

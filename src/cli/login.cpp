/*
 * Logs in to the account service and keeps the resulting token for later commands. The session's
 * place is settled first, then the password is read, turned into a form and posted; decide_login
 * sorts the reply into a token, a rejection or a failure. The password and the token are wiped as
 * soon as their last use here is over.
 */
#include "cli/commands.h"

#include <exception>
#include <optional>
#include <string>

#include "account/account_client.h"
#include "account/account_replies.h"
#include "account/account_requests.h"
#include "cli/context.h"
#include "cli/password_prompt.h"
#include "core/settings.h"
#include "net/exchange_failure.h"
#include "net/secret.h"
#include "net/transport.h"

namespace cli {

int login(const Context &context) {
    const std::string &mail = context.options.operands[0];
    std::string error;
    // Done before the password is read, so nobody types one that could not lead to a saved
    // session. kept_session has already told the reason.
    const std::optional<SessionPlace> place = kept_session(context);
    if (!place) {
        return kFailed;
    }
    std::optional<std::string> password = read_password(context.options.password_stdin, error);
    if (!password) {
        return failure(error);
    }
    SecretText form;
    net::Outcome outcome;
    try {
        account_requests::login_form(mail, bcrypt_text(*password).str(), form);
        wipe(*password);
        outcome = net::Transport(context.settings.ca_bundle)
                      .perform(transfer::bounded(
                          account_requests::login(settings::login_url(context.settings.account_url),
                                                  form),
                          context.policy));
    } catch (const std::exception &exception) {
        // The throw may have come from building the form, before the wipe above was reached.
        wipe(*password);
        return failure(std::string("login: ") + exception.what());
    }
    LoginOutcome result = decide_login(outcome).value;
    if (result.kind == LoginOutcome::Kind::rejected) {
        return failure("Authentication wrong");
    }
    if (result.kind == LoginOutcome::Kind::failed) {
        return failure("login: " + net::exchange_failure(outcome, "the account service"));
    }
    const bool saved = save_session(*place, {mail, result.token}, error);
    // Comes before the check of `saved`, so the failing path clears it too.
    wipe(result.token);
    if (!saved) {
        return failure(error);
    }
    std::fprintf(context.out, "logged in as %s\n", mail.c_str());
    return kDone;
}

}  // namespace cli

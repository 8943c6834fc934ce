#pragma once

// The user's account with the web service: the stored login token, the
// accepted licence text and what the account's requests are doing. It changes
// only through update(); its effect first puts the account message of the
// list in line with the state, then reads or writes "auth.json" or sends the
// login or logout request.

#include "osr/model/app/messenger.hpp"
#include "osr/model/settings/app_dirs.hpp"
#include "osr/net/http_client_fwd.hpp"
#include "osr/store/context.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace osr::model {

// Where the account and upload requests go; set by the host at start-up and
// only read afterwards. An optional dependency of the account effects.
struct subscription_params
{
    std::string account_api_host;
    std::string upload_storage_host;

    friend bool operator==(const subscription_params&, const subscription_params&) = default;
};

enum class subscription_request_type : std::int32_t {
    authenticate = 0,
};

// No login is held: at first, after a logout and after an unreadable file.
struct subscription_state_invalid
{
    friend bool operator==(const subscription_state_invalid&,
                           const subscription_state_invalid&) = default;
};

// Logged in, nothing under way.
struct subscription_state_valid
{
    friend bool operator==(const subscription_state_valid&,
                           const subscription_state_valid&) = default;
};

// 0: the service rejected the e-mail address; 1: wrong e-mail address or
// password; 2: no token was stored.
struct subscription_state_auth_error
{
    std::int32_t code = 0;
    friend bool operator==(const subscription_state_auth_error&,
                           const subscription_state_auth_error&) = default;
};

struct subscription_state_request
{
    subscription_request_type type = subscription_request_type::authenticate;
    friend bool operator==(const subscription_state_request&,
                           const subscription_state_request&) = default;
};

// 0: the service could not be reached; 1: any other failure.
struct subscription_state_request_error
{
    std::int32_t code = 0;
    std::string text;
    friend bool operator==(const subscription_state_request_error&,
                           const subscription_state_request_error&) = default;
};

using subscription_state = std::variant<subscription_state_invalid, subscription_state_valid,
                                        subscription_state_auth_error, subscription_state_request,
                                        subscription_state_request_error>;

struct subscription
{
    std::string email;      // of the last login; never stored
    std::string auth_token; // empty: not logged in
    std::string eula_hash;  // digest of the accepted licence text, or empty
    subscription_state state;
    // The account's user number, which the upload sends; 0: unknown. Held in
    // memory only, and nothing sets it yet: the login reply carries none.
    std::uint32_t author = 0;

    friend bool operator==(const subscription&, const subscription&) = default;
};

struct load_subscription_action
{
    friend bool operator==(const load_subscription_action&,
                           const load_subscription_action&) = default;
};

struct load_subscription_ok_action
{
    subscription value;
    friend bool operator==(const load_subscription_ok_action&,
                           const load_subscription_ok_action&) = default;
};

struct load_subscription_error_action
{
    subscription value;
    friend bool operator==(const load_subscription_error_action&,
                           const load_subscription_error_action&) = default;
};

struct save_subscription_action
{
    friend bool operator==(const save_subscription_action&,
                           const save_subscription_action&) = default;
};

struct login_action
{
    std::string email;
    std::string password;
    friend bool operator==(const login_action&, const login_action&) = default;
};

struct login_result_ok
{
    std::string token;
    friend bool operator==(const login_result_ok&, const login_result_ok&) = default;
};

// The codes of subscription_state_auth_error.
struct login_auth_error
{
    std::int32_t code = 0;
    friend bool operator==(const login_auth_error&, const login_auth_error&) = default;
};

struct login_result_action
{
    std::variant<login_result_ok, login_auth_error, subscription_state_request_error> result;
    friend bool operator==(const login_result_action&, const login_result_action&) = default;
};

struct deauthorize_action
{
    friend bool operator==(const deauthorize_action&, const deauthorize_action&) = default;
};

struct accept_eula_action
{
    friend bool operator==(const accept_eula_action&, const accept_eula_action&) = default;
};

using subscription_action =
    std::variant<load_subscription_action, load_subscription_ok_action,
                 load_subscription_error_action, save_subscription_action, login_action,
                 login_result_action, deauthorize_action, accept_eula_action>;

// The file effects need app_dirs, the requests the client and
// subscription_params.
using subscription_effect = store::effect<
    store::actions<subscription_action, messenger_action, dismiss_message_by_id_action>,
    store::deps<net::http_client&, store::dep::opt<app_dirs>,
                store::dep::opt<subscription_params>>>;

// Pure: the effect does all the input and output.
std::pair<subscription, subscription_effect> update(subscription s, subscription_action action);

std::string describe(const subscription_state& state);
// 0: quiet, 1: shown, 2: shown prominently.
int state_visibility(const subscription_state& state);
bool waiting_for_server(const subscription_state& state);
bool waiting_for_request(const subscription_state& state, subscription_request_type type);
bool authenticated(const subscription& s);
// Whether `hash` is the digest of this build's licence text.
bool eula_accepted(const std::string& hash);

} // namespace osr::model

/*
 * Turns each account action into a new account value and the effect that goes with it. update()
 * passes the action to apply(), which picks the next state and the file or network effect, and
 * puts in front an effect that shows or dismisses the account message for that new state. A login
 * clears the token and enters the request state; its result comes back as another action and
 * counts only while that state lasts. The remaining functions answer questions about a state or an
 * account without changing it.
 */
#include "osr/model/account/subscription.hpp"

#include "osr/model/account/subscription_effects.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/util/build_info.hpp"
#include "osr/util/digest.hpp"

namespace osr::model {

namespace {

using detail::overloaded;

// One fixed id for the account's message, so that the dismissal finds what an earlier error put
// up.
constexpr const char* message_id = "subscription";

// A failed digest is not cached, so the next call tries again.
const std::string& license_digest()
{
    // Computed on the first call and shared by later ones; C++ guarantees that concurrent first
    // calls initialise it once.
    static const std::string digest = util::sha256_digest(melvador_license_text());
    return digest;
}

bool logging_in(const subscription_state& state)
{
    return waiting_for_request(state, subscription_request_type::authenticate);
}

subscription_effect then(subscription_effect first, subscription_effect second)
{
    return store::sequence(std::move(first), std::move(second));
}

// The common result of the handlers in apply(): std::visit needs the same return type from each of
// them.
struct branch
{
    subscription value;
    subscription_effect effect;
};

// Both arguments are taken by value, so the handlers may move strings out of the action and move
// the account into the result.
branch apply(subscription s, subscription_action action)
{
    return std::visit(
        overloaded{
            [&](load_subscription_action) -> branch {
                // The account stays as it is until the load reports back with its ok or error
                // action.
                return {std::move(s), load_subscription_effect()};
            },
            [&](load_subscription_ok_action& a) -> branch {
                // Replaces the whole account, state included. The value is copied because the
                // effect beside it reads it as well.
                return {a.value, save_subscription_effect(a.value)};
            },
            [&](load_subscription_error_action& a) -> branch {
                return {a.value, save_subscription_effect(a.value)};
            },
            [&](save_subscription_action) -> branch {
                // Built in a statement of its own: inside the braces the account would be moved
                // from before the effect could read it.
                auto effect = save_subscription_effect(s);
                return {std::move(s), std::move(effect)};
            },
            [&](login_action& a) -> branch {
                // A login during a pending request is dropped: nothing is changed, saved or sent.
                if (waiting_for_server(s.state))
                    return {std::move(s), store::noop};
                // Cleared before the save below, so the previous token is gone from the stored
                // account even if the new login fails.
                s.auth_token.clear();
                s.email = a.email;
                s.state = subscription_state_request{subscription_request_type::authenticate};
                auto effect = then(save_subscription_effect(s),
                                   login_request_effect(std::move(a.email), std::move(a.password)));
                return {std::move(s), std::move(effect)};
            },
            [&](login_result_action& a) -> branch {
                // A result that outlived its login (a logout came first) is stale.
                if (!logging_in(s.state))
                    return {std::move(s), store::noop};
                return std::visit(overloaded{
                                      [&](login_result_ok& ok) -> branch {
                                          s.auth_token = std::move(ok.token);
                                          s.state = subscription_state_valid{};
                                          auto effect = save_subscription_effect(s);
                                          return {std::move(s), std::move(effect)};
                                      },
                                      [&](login_auth_error& e) -> branch {
                                          s.state = subscription_state_auth_error{e.code};
                                          // Only code 0, a rejected address, forgets the e-mail.
                                          // After a wrong password (1) it is kept for another try,
                                          // and nothing needs saving because the token was already
                                          // cleared and saved when the login began.
                                          if (e.code != 0)
                                              return {std::move(s), store::noop};
                                          s.email.clear();
                                          auto effect = save_subscription_effect(s);
                                          return {std::move(s), std::move(effect)};
                                      },
                                      [&](subscription_state_request_error& e) -> branch {
                                          // Kept whole, code and text; update() then builds the
                                          // notice from it.
                                          s.state = std::move(e);
                                          return {std::move(s), store::noop};
                                      },
                                  },
                                  a.result);
            },
            [&](deauthorize_action) -> branch {
                // Empties the account's token but keeps the old one for the logout request. During
                // a pending login it is already empty, so no logout is sent, and the new state
                // makes the handler above ignore the login's result.
                std::string old_token = std::exchange(s.auth_token, {});
                s.state = subscription_state_invalid{};
                auto effect = save_subscription_effect(s);
                if (!old_token.empty())
                    effect = then(std::move(effect), logout_request_effect(std::move(old_token)));
                return {std::move(s), std::move(effect)};
            },
            [&](accept_eula_action) -> branch {
                // Stores the digest and not a flag, so a changed licence text has to be accepted
                // again.
                s.eula_hash = license_digest();
                auto effect = save_subscription_effect(s);
                return {std::move(s), std::move(effect)};
            },
        },
        action);
}

} // namespace

// Only a request error raises a notice. Every other state, a rejected login included, dismisses
// it, so starting a new login clears an old connection error.
subscription_effect dispatch_error_messages_effect(subscription_state state)
{
    return [state = std::move(state)](const subscription_effect::context_type& ctx) {
        if (std::holds_alternative<subscription_state_request_error>(state)) {
            return ctx.dispatch(messenger_action{message{.kind = message_notice,
                                                         .text = describe(state),
                                                         .secondary_text = {},
                                                         .id = message_id,
                                                         .progress = 0.0f,
                                                         .work_id = {}}});
        }
        return ctx.dispatch(dismiss_message_by_id_action{message_id});
    };
}

std::pair<subscription, subscription_effect> update(subscription s, subscription_action action)
{
    auto [value, effect] = apply(std::move(s), std::move(action));
    // Takes a copy of the new state, since `value` is moved away in the next statement.
    auto messages = dispatch_error_messages_effect(value.state);
    return {std::move(value), then(std::move(messages), std::move(effect))};
}

std::string describe(const subscription_state& state)
{
    return std::visit(
        overloaded{
            [](const subscription_state_invalid&) -> std::string { return "Logged out."; },
            [](const subscription_state_valid&) -> std::string { return "Logged in."; },
            [](const subscription_state_auth_error& e) -> std::string {
                // The default covers code 0 and any code not listed.
                switch (e.code) {
                case 1:
                    return "Invalid username or password.";
                case 2:
                    return "Not logged in.";
                default:
                    return "Please provide a valid e-mail address.";
                }
            },
            [](const subscription_state_request& r) -> std::string {
                switch (r.type) {
                case subscription_request_type::authenticate:
                    break;
                }
                return "Trying to authenticate user.";
            },
            [](const subscription_state_request_error& e) -> std::string {
                // The error's own text is not shown; the code alone chooses between the two
                // sentences.
                if (e.code == 0)
                    return "Could not reach the server. Please check your "
                           "internet connection.";
                return "Server error. Plase contact support.";
            },
        },
        state);
}

// Login errors rank above request errors, and a pending request counts as quiet.
int state_visibility(const subscription_state& state)
{
    if (std::holds_alternative<subscription_state_auth_error>(state))
        return 2;
    if (std::holds_alternative<subscription_state_request_error>(state))
        return 1;
    return 0;
}

bool waiting_for_server(const subscription_state& state)
{
    return std::holds_alternative<subscription_state_request>(state);
}

bool waiting_for_request(const subscription_state& state, subscription_request_type type)
{
    // Null for any state that is not a request, so it is tested before the type is read.
    const auto* r = std::get_if<subscription_state_request>(&state);
    return r && r->type == type;
}

// Goes by the token and not by the state, so it is false from the start of a login until its
// success.
bool authenticated(const subscription& s)
{
    return !s.auth_token.empty();
}

// An empty hash means nothing was accepted and is refused without computing the digest.
bool eula_accepted(const std::string& hash)
{
    return !hash.empty() && hash == license_digest();
}

} // namespace osr::model

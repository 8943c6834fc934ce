#pragma once

// The effects that update() builds, declared for the reducer's unit and its
// tests; hosts go through update().

#include "osr/model/account/subscription.hpp"

#include <filesystem>
#include <string>

namespace osr::model {

// Puts the account message into the list while the state is a failed
// request, and removes it otherwise.
subscription_effect dispatch_error_messages_effect(subscription_state state);

// "auth.json" in app_dirs' config_dir, read and written inline on the
// store's thread. Without app_dirs both log one warning naming it and do
// nothing else.
subscription_effect load_subscription_effect();
subscription_effect save_subscription_effect(subscription s);

std::filesystem::path subscription_file_path(const app_dirs& dirs);
// The file's text: the token and the licence digest, nothing else.
std::string subscription_to_json(const subscription& s);

// Start a coroutine on a new strand of the client's I/O context and return
// at once. The login dispatches one login_result_action; the logout nothing.
subscription_effect login_request_effect(std::string email, std::string password);
subscription_effect logout_request_effect(std::string token);

} // namespace osr::model

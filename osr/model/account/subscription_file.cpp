/*
 * Keeps a subscription on disk as a small JSON text and reads it back. The save effect writes the
 * values it was built with and reports a failure only in the log, while the load effect turns what
 * it reads into an ok or an error action. Writer and reader have to agree on the two names, or a
 * saved file no longer loads.
 */
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "osr/model/account/subscription_effects.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/json.hpp"
#include "osr/util/json_archive.hpp"
#include "osr/util/log.hpp"
#include "osr/util/regular_file.hpp"

namespace osr::model {

namespace fs = std::filesystem;

namespace {

// A token and a digest: anything near this size is not an account file.
constexpr std::uint64_t max_account_file_size = std::uint64_t{1} << 20;

// The token is a secret: only its owner may read the file.
constexpr auto owner_only = fs::perms::owner_read | fs::perms::owner_write;

// Fills only the token and the digest; the caller picks the state. Exceptions from here become the
// load's error action.
subscription read_subscription_file(const fs::path& path)
{
    const auto file = util::open_regular_file(path);
    // The reason comes from errno, so no call that could change it may go between the open and
    // this check.
    if (!file)
        throw fs::filesystem_error{"cannot open", path,
                                   std::error_code{errno, std::generic_category()}};
    std::istringstream in{util::read_whole_file(file, path, max_account_file_size, "account file")};
    subscription s;
    util::json_input_archive ar{in};
    ar(cereal::make_nvp("auth_token", s.auth_token), cereal::make_nvp("eula_hash", s.eula_hash));
    return s;
}

} // namespace

fs::path subscription_file_path(const app_dirs& dirs)
{
    return fs::path{dirs.config_dir} / "auth.json";
}

std::string subscription_to_json(const subscription& s)
{
    std::ostringstream out;
    {
        // The archive writes the closing brace in its destructor, so this scope has to end before
        // the text is taken from the stream.
        cereal::JSONOutputArchive ar{out};
        ar(cereal::make_nvp("auth_token", s.auth_token),
           cereal::make_nvp("eula_hash", s.eula_hash));
    }
    return std::move(out).str();
}

subscription_effect save_subscription_effect(subscription s)
{
    return [s = std::move(s)](const subscription_effect::context_type& ctx) {
        if (const auto missing = missing_dependencies<app_dirs>(ctx); !missing.empty()) {
            util::logger()->warn("subscription not saved: the store has no {}", missing);
            return;
        }
        const auto path = subscription_file_path(ctx.get<app_dirs>());
        try {
            // With an empty config_dir the path is just "auth.json", which has no parent folder to
            // create.
            if (path.has_parent_path())
                fs::create_directories(path.parent_path());
            // A new file renamed over the old one: a failed write leaves the
            // previous file whole, and an old 0644 file is replaced by a 0600 one.
            util::write_file_atomically(path, subscription_to_json(s), owner_only);
            util::logger()->info("saved subscription: {}", path.string());
        } catch (const std::exception& e) {
            util::logger()->error("could not save subscription ({}): {}", path.string(), e.what());
        }
    };
}

subscription_effect load_subscription_effect()
{
    return [](const subscription_effect::context_type& ctx) {
        if (const auto missing = missing_dependencies<app_dirs>(ctx); !missing.empty()) {
            util::logger()->warn("subscription not loaded: the store has no {}", missing);
            // Nothing is dispatched here; the empty future gives both returns of the lambda the
            // same type.
            return store::future{};
        }
        const auto path = subscription_file_path(ctx.get<app_dirs>());
        subscription_action action;
        try {
            subscription s = read_subscription_file(path);
            // A file that reads well but holds an empty token counts as an error, yet its digest
            // still travels with the action.
            if (s.auth_token.empty()) {
                s.state = subscription_state_auth_error{2};
                action = load_subscription_error_action{std::move(s)};
            } else {
                s.state = subscription_state_valid{};
                action = load_subscription_ok_action{std::move(s)};
            }
        } catch (const std::exception& e) {
            util::logger()->warn("could not load subscription ({}): {}", path.string(), e.what());
            action = load_subscription_error_action{subscription{}};
        }
        // Dispatched outside the try, so an exception from the dispatch itself is not taken for a
        // failed read.
        return ctx.dispatch(std::move(action));
    };
}

} // namespace osr::model

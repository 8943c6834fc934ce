#pragma once

// The whole state of the editor application, the action of its store and the
// effect type its reducer returns. The host keeps one melvador_app in its
// store and replaces it by update(melvador_app, melvador_app_action) after
// every action; the arrangement being edited is the history's current one.

#include "osr/model/account/subscription.hpp"
#include "osr/model/app/history.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/model/app/status.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/documents/bundle_actions.hpp"
#include "osr/model/documents/document_cache.hpp"
#include "osr/model/settings/app_dirs.hpp"
#include "osr/model/settings/session.hpp"
#include "osr/model/settings/settings.hpp"
#include "osr/model/settings/settings_actions.hpp"
#include "osr/model/variant_action.hpp"
#include "osr/net/http_client_fwd.hpp"
#include "osr/persist/box.hpp"
#include "osr/store/context.hpp"
#include "osr/util/workers.hpp"

#include <string>
#include <variant>

namespace osr::model {

struct melvador_app
{
    osr::model::messenger messenger;
    osr::model::settings settings;
    osr::model::document_cache document_cache;
    osr::model::audio_cache audio_cache;
    osr::model::history history;
    osr::model::status status;
    osr::model::subscription subscription;
    osr::model::session session;

    // Defined in one unit: the implicit members of this large aggregate would be
    // compiled again in every unit that copies or moves it.
    melvador_app();
    melvador_app(const melvador_app&);
    melvador_app(melvador_app&&) noexcept;
    melvador_app& operator=(const melvador_app&);
    melvador_app& operator=(melvador_app&&) noexcept;
    ~melvador_app();
};

// Load the document held in memory as bundle bytes; `path` is the name it is
// cached under.
struct load_from_bundle_content_action
{
    std::string path;
    persist::box<std::string> content;
};

// Load a document file or a bundle from disk.
struct load_action
{
    std::string path;
};

// Save the current document at `path`.
struct save_action
{
    std::string path;
};

// Copy the audio files outside the document's folder (and those inside a
// bundle) into "collected" beside it, relink them and save.
struct save_and_collect_audio_action
{
    std::string path;
};

// Save the working document into the session.
struct save_current_session_action
{
};

// Apply a history action to a copy of the history and show the result in
// place of the current document.
struct preview_action
{
    history_action action;
};

using melvador_app_action_variant = std::variant<load_from_bundle_content_action, // 0
                                                 load_action,                     // 1
                                                 save_action,                     // 2
                                                 save_and_collect_audio_action,   // 3
                                                 save_current_session_action,     // 4
                                                 session_action,                  // 5
                                                 bundle_action,                   // 6
                                                 audio_cache_action,              // 7
                                                 document_cache_action,           // 8
                                                 history_action,                  // 9
                                                 messenger_action,                // 10
                                                 settings_action,                 // 11
                                                 status_action,                   // 12
                                                 subscription_action,             // 13
                                                 preview_action                   // 14
                                                 >;

// What the application's store dispatches; converts implicitly from each
// action of every part of the state.
struct melvador_app_action : detail::variant_action<melvador_app_action_variant>
{
    using variant_action::variant_action;
};

OSR_MODEL_VARIANT_ACTION_MEMBERS(extern, melvador_app_action_variant);

// The pool and the HTTPS client are required. The folders, the account
// server and the sessions are optional: an effect that needs one the store
// lacks logs one warning naming it and skips that work.
using melvador_app_deps =
    store::deps<util::workers&, net::http_client&, store::dep::opt<app_dirs>,
                store::dep::opt<subscription_params>, store::dep::opt<session_params>>;
using melvador_app_context = store::context<melvador_app_action, melvador_app_deps>;
using melvador_app_effect = store::effect<melvador_app_action, melvador_app_deps>;

} // namespace osr::model

#pragma once

// The state of a host that only plays pieces: one arrangement with its
// generated timeline and playback parameters, the two caches and the
// messages, and no undo history; every change applies at once.

#include "osr/model/app/app_state.hpp"
#include "osr/model/app/messenger.hpp"
#include "osr/model/arrangement/actions.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/documents/document_cache.hpp"
#include "osr/model/editor/edit_action.hpp"
#include "osr/model/editor/playback_params.hpp"
#include "osr/model/settings/app_dirs.hpp"
#include "osr/model/settings/settings.hpp"
#include "osr/model/settings/settings_actions.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/model/variant_action.hpp"
#include "osr/persist/box.hpp"
#include "osr/store/context.hpp"
#include "osr/util/workers.hpp"

#include <string>
#include <utility>
#include <variant>

namespace osr::model {

struct player_app
{
    osr::model::messenger messenger;
    osr::model::settings settings;
    osr::model::document_cache document_cache;
    osr::model::audio_cache audio_cache;
    osr::model::arrangement arrangement;
    osr::model::timeline_state timeline_state;
    osr::model::playback_params playback_params;
    // The last document that finished loading; empty until then.
    persist::box<std::string> file_path;
    bool operator==(const player_app&) const = default;
};

using player_app_action_variant = std::variant<load_from_bundle_content_action, // 0
                                               load_action,                     // 1
                                               clear_action,                    // 2
                                               audio_cache_action,              // 3
                                               document_cache_action,           // 4
                                               messenger_action,                // 5
                                               settings_action,                 // 6
                                               timeline_state_action,           // 7
                                               playback_params_action,          // 8
                                               change_master_gain_action,       // 9
                                               edit_action                      // 10
                                               >;

// Converts implicitly from each action the player takes.
struct player_app_action : detail::variant_action<player_app_action_variant>
{
    using variant_action::variant_action;
};

OSR_MODEL_VARIANT_ACTION_MEMBERS(extern, player_app_action_variant);

using player_app_deps = store::deps<util::workers&, store::dep::opt<app_dirs>>;
using player_app_context = store::context<player_app_action, player_app_deps>;
using player_app_effect = store::effect<player_app_action, player_app_deps>;

// Pure. A loaded document replaces the arrangement (keeping the player's
// master gain) and the playback parameters; after every action the audio
// cache follows the arrangement's audio files and the arrangement's timeline
// follows the sections the timeline state has laid out. Only the arrangement
// edits among the recorded edits apply; the others are ignored. The effect is
// never empty; store::noop stands for nothing to do.
std::pair<player_app, player_app_effect> update(player_app app, player_app_action action);

} // namespace osr::model

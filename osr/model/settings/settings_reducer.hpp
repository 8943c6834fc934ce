#pragma once

#include <utility>

#include "osr/model/settings/app_dirs.hpp"
#include "osr/model/settings/settings_actions.hpp"
#include "osr/store/context.hpp"

namespace osr::model {

// The settings effects work on "settings.json" in app_dirs' config_dir,
// inside the effect call (on the store thread). Without app_dirs they log
// one warning naming it and touch nothing.
using settings_effect = store::effect<settings_action, store::deps<store::dep::opt<app_dirs>>>;

// Pure. Loading reads the file (and dispatches load_settings_ok_action when
// it loads); every change sets its one field and saves a copy of the result;
// a loaded value replaces the settings without a save.
std::pair<settings, settings_effect> update(settings s, settings_action action);

} // namespace osr::model

#pragma once

// The reducer of the editor store. It routes each action to the code that
// owns the part of the state it concerns, then keeps the parts consistent:
// the audio cache with the visible arrangement's audio files, the history
// with the editor's timeline, the playback parameters with the selection and
// the view with the selection and the tracks.

#include "osr/model/app/app_state.hpp"

#include <utility>

namespace osr::model {

// The effect is never empty; store::noop stands for nothing to do.
std::pair<melvador_app, melvador_app_effect> update(melvador_app app, melvador_app_action action);

} // namespace osr::model

#pragma once

#include <memory>
#include <utility>

#include "osr/audio/communicator.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/store/reader.hpp"

namespace osr::playback::detail {

// Sends every change of a track to a real-time state that keeps a copy of it,
// so gain and panning ramp from where they are now to the new values. The
// old copy is swapped into the closure and released with it, off the audio
// thread.
template <class State>
store::connection watch_track(const store::reader<model::track>& track,
                              std::shared_ptr<State> s, audio::communicator::user_context u)
{
    return track.watch([s = std::move(s), u](const model::track& t) {
        u.send_rt([s, v = t](audio::communicator::rt_context) mutable {
            s->gain_start = s->gain_current;
            s->panning_start = s->panning_current;
            std::swap(s->track, v);
        });
    });
}

} // namespace osr::playback::detail

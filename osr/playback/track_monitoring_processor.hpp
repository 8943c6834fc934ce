#pragma once

// Passes a track's live input to its outputs while the track is monitored,
// with the track's gain and panning, a meter and a fade-in.

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "osr/audio/processor.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/store/cursor.hpp"

namespace osr::playback {

struct track_monitoring_processor_state
{
    // Writes the output only when it reports audio.
    static constexpr bool keeps_silence = true;

    model::track track;
    float gain_start = 1.0f, gain_current = 1.0f;
    float gate_start = 1.0f, gate_current = 1.0f;
    float panning_start = 0.0f, panning_current = 0.0f;
    bool monitored = true;
    // Two channels of buffer_size: the left and the right in place of an
    // output that the track does not reach.
    std::vector<float> spare;
    std::vector<float> silence;
    std::atomic<float> level{0.0f};
    std::atomic<bool> clipped{false};
};

void prepare(const std::shared_ptr<track_monitoring_processor_state>& s, const audio::settings& st);
bool process(const std::shared_ptr<track_monitoring_processor_state>& s, const audio::context& ctx);

class track_monitoring_processor
    : public audio::processor<track_monitoring_processor_state, audio::committer>
{
public:
    track_monitoring_processor(audio::engine& e, store::reader<model::track> track,
                               store::reader<bool> monitored,
                               store::writer<std::pair<float, bool>> meter);
    track_monitoring_processor(track_monitoring_processor&&) = default;

    void commit() override;

private:
    void bind_();

    store::reader<model::track> track_;
    store::reader<bool> monitored_;
    store::writer<std::pair<float, bool>> meter_;
    store::connection track_watch_, monitored_watch_;
    audio::clip_report clip_report_;
};

} // namespace osr::playback

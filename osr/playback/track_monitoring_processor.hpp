#pragma once

// Passes a track's live input to its outputs while the track is monitored,
// with the track's gain and panning, a meter and a fade-in.

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "osr/audio/processor.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/playback/track_meter.hpp"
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
    // Whether the last block monitored the input (the audio side's
    // `monitored`): while it does, the track's meter shows this state's
    // reading. Stored with release after the reset of `level` and `clipped`
    // that begins monitoring.
    std::atomic<bool> monitoring{true};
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
    // The meter shared with the track's track processor (track_meter).
    track_monitoring_processor(audio::engine& e, store::reader<model::track> track,
                               store::reader<bool> monitored, std::shared_ptr<track_meter> meter);
    track_monitoring_processor(track_monitoring_processor&&) = default;

    void commit() override;
    const std::shared_ptr<track_meter>& meter() const noexcept { return meter_.shared(); }

private:
    void bind_();

    store::reader<model::track> track_;
    store::reader<bool> monitored_;
    track_meter::seat meter_;
    store::connection track_watch_, monitored_watch_;
};

} // namespace osr::playback

#pragma once

// Plays one track: for every timeline step it starts the regions that the
// timeline chose for the step's item, mixes up to eight at once, applies the
// track's gain and panning, routes the pair to the track's outputs, meters it
// and fades it in or out with its audibility.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "osr/audio/buffer_reader.hpp"
#include "osr/audio/processor.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/playback/timeline_processor.hpp"
#include "osr/playback/track_meter.hpp"
#include "osr/store/cursor.hpp"

namespace osr::playback {

struct multi_buffer_reader
{
    static constexpr std::size_t size = 8;
    std::array<audio::processors::buffer_reader, size> readers;

    // Starts on the first idle reader; false when all are busy. `length`
    // is the play's length in device frames (buffer_reader::set).
    bool play(audio::stereo_buffer b, audio::frames_t start, audio::frames_t end, float gain,
              std::chrono::duration<double> fade_in, std::chrono::duration<double> fade_out,
              audio::frames_t delay, audio::frames_t length = -1);
};

struct track_processor_state
{
    // Writes the output only when it reports audio (a fold of two silent
    // channels keeps their zeros).
    static constexpr bool keeps_silence = true;

    std::shared_ptr<const timeline_processor_state> timeline;
    model::track track;
    // The track's gain ramp: moves on over the frames where a region sounds
    // and holds while nothing does.
    float gain_start = 1.0f, gain_current = 1.0f;
    // The audibility fade (mute, another track's solo): moves on over every
    // frame, sounding or not, so that a change made in silence has ended
    // before anything sounds 4 ms later.
    float gate_start = 1.0f, gate_current = 1.0f;
    // The panning ramp: as the gain ramp, over sounding frames only.
    float panning_start = 0.0f, panning_current = 0.0f;
    model::audio_cache audio;
    bool audible = true;
    bool premuted = false;
    // Two channels of buffer_size: the left and the right in place of an
    // output that the track does not reach.
    std::vector<float> spare;
    std::int32_t region_index = -1;
    std::atomic<bool> audio_missing{false};
    multi_buffer_reader readers;
    std::vector<float> mix;
    std::vector<float*> mix_channels;
    std::uint64_t item_index = 0;
    // Off only where nothing reads the track's meter (a bulk render's own
    // players); the level then stays 0.
    bool metering = true;
    std::atomic<float> level{0.0f};
    std::atomic<bool> clipped{false};
    // Regions dropped because all readers were busy; logged on the user side.
    std::atomic<std::uint64_t> dropped{0};
};

void prepare(const std::shared_ptr<track_processor_state>& s, const audio::settings& st);
bool process(const std::shared_ptr<track_processor_state>& s, const audio::context& ctx);

class track_processor : public audio::processor<track_processor_state, audio::committer>
{
public:
    track_processor(audio::engine& e, const timeline_processor& timeline,
                    store::reader<model::track> track, store::reader<model::audio_cache> audio,
                    store::reader<bool> audible, store::reader<bool> premuted,
                    store::writer<std::pair<float, bool>> meter, bool metering = true);
    // The meter shared with the track's monitoring processor (track_meter).
    track_processor(audio::engine& e, const timeline_processor& timeline,
                    store::reader<model::track> track, store::reader<model::audio_cache> audio,
                    store::reader<bool> audible, store::reader<bool> premuted,
                    std::shared_ptr<track_meter> meter, bool metering = true);
    track_processor(track_processor&&) = default;

    void commit() override;
    const std::shared_ptr<track_meter>& meter() const noexcept { return meter_.shared(); }

private:
    void bind_();

    store::reader<model::track> track_;
    store::reader<model::audio_cache> audio_;
    store::reader<bool> audible_;
    store::reader<bool> premuted_;
    track_meter::seat meter_;
    store::connection track_watch_, audio_watch_, audible_watch_, premuted_watch_;
    std::uint64_t dropped_logged_ = 0;
};

} // namespace osr::playback

#pragma once

// The meter of one track, shared by its track processor and its monitoring
// processor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "osr/audio/frames.hpp"
#include "osr/audio/processor.hpp"
#include "osr/store/cursor.hpp"

namespace osr::playback {

struct track_processor_state;
struct track_monitoring_processor_state;

namespace detail {

// Frames of a block metered at a time once a sample proves not finite.
inline constexpr std::int64_t clean_chunk = 256;

// Meters the track's first `channels` (at most two) channels after gain and
// panning into `level`, and sets `clipped` when the block clipped. A sample
// that is not a finite number counts as silence, as in the master's meter:
// one infinite sample would otherwise hold the level at infinity for good.
// The audio itself is left alone (the master silences it in the mix).
void meter_track(std::atomic<float>& level, std::atomic<bool>& clipped, const float* const* data,
                 audio::frames_t frames, int channels, int sample_rate);

} // namespace detail

// What one track's meter shows, and the one place that writes it. While the
// audio side monitors the track's input, the meter shows that input after
// the track's gain and panning, with its clips: a monitored track is one
// being recorded into, whose regions are faded out, so the input is what
// leaves it. Otherwise it shows what the track plays. Of the track's two
// processors only one publishes at a commit, the track processor while
// there is one, so that no reading depends on the order in which the engine
// calls its committers. A host that builds a track's two processors itself
// hands both the same track_meter. User thread only.
class track_meter
{
public:
    explicit track_meter(store::writer<std::pair<float, bool>> meter);

    // A processor's place at the meter, for as long as the processor lives:
    // it moves with the processor and leaves when destroyed.
    class seat
    {
    public:
        seat() = default;
        seat(seat&& other) noexcept;
        seat& operator=(seat&&) = delete;
        ~seat();

        track_meter* get() const noexcept { return meter_.get(); }
        const std::shared_ptr<track_meter>& shared() const noexcept { return meter_; }

    private:
        friend class track_meter;
        seat(std::shared_ptr<track_meter> m, const track_monitoring_processor_state* monitor);

        std::shared_ptr<track_meter> meter_;
        // The monitoring state this seat placed, or null for a track
        // processor's seat.
        const track_monitoring_processor_state* monitor_ = nullptr;
    };

    static seat seat_track(std::shared_ptr<track_meter> m);
    // The first monitoring processor to sit is the one whose reading shows.
    static seat seat_monitor(std::shared_ptr<track_meter> m,
                             std::shared_ptr<track_monitoring_processor_state> s);

    // The track processor's commit.
    void publish(track_processor_state& track, const audio::engine& e);
    // The monitoring processor's commit: it publishes only where no track
    // processor does, and then while `monitored`.
    void publish_alone(track_monitoring_processor_state& monitor, bool monitored,
                       const audio::engine& e);

private:
    store::writer<std::pair<float, bool>> meter_;
    int tracks_ = 0; // seated track processors
    std::shared_ptr<track_monitoring_processor_state> monitor_;
    audio::clip_report clip_report_;
};

} // namespace osr::playback

#include "osr/playback/track_meter.hpp"

#include <algorithm>
#include <cmath>

#include "osr/audio/buffer_ops.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/playback/track_processor.hpp"

namespace osr::playback {
namespace detail {

void meter_track(std::atomic<float>& level, std::atomic<bool>& clipped, const float* const* data,
                 audio::frames_t frames, int channels, int sample_rate)
{
    channels = std::min(channels, 2);
    const float before = level.load(std::memory_order_relaxed);
    auto [after, clip] = audio::meter(before, data, frames, channels, sample_rate);
    // The meter passes over a NaN already; an infinite sample leaves the
    // level infinite, and only then is the block metered again from a copy
    // with such samples silenced, a chunk at a time (the meter carries its
    // level across calls exactly).
    if (data && !std::isfinite(after)) {
        after = before;
        clip = false;
        float clean[2][clean_chunk];
        const float* rows[2] = {clean[0], clean[1]};
        for (std::int64_t done = 0; done < frames.value; done += clean_chunk) {
            const auto n = std::min(clean_chunk, frames.value - done);
            for (int c = 0; c < channels; ++c)
                for (std::int64_t i = 0; i < n; ++i) {
                    const float x = data[c][done + i];
                    clean[c][i] = std::isfinite(x) ? x : 0.0f;
                }
            const auto [l, k] = audio::meter(after, rows, n, channels, sample_rate);
            after = l;
            clip = clip || k;
        }
    }
    level.exchange(after);
    if (clip) {
        bool expected = false;
        clipped.compare_exchange_strong(expected, true);
    }
}

} // namespace detail

track_meter::track_meter(store::writer<std::pair<float, bool>> meter) : meter_{std::move(meter)}
{
}

track_meter::seat::seat(std::shared_ptr<track_meter> m,
                        const track_monitoring_processor_state* monitor)
    : meter_{std::move(m)}, monitor_{monitor}
{
}

track_meter::seat::seat(seat&& other) noexcept
    : meter_{std::move(other.meter_)}, monitor_{std::exchange(other.monitor_, nullptr)}
{
}

track_meter::seat::~seat()
{
    if (!meter_)
        return;
    if (!monitor_)
        --meter_->tracks_;
    else if (meter_->monitor_.get() == monitor_)
        meter_->monitor_.reset();
}

namespace {

// No meter is a meter without a writer, which refuses its first commit as
// a writer without a node does.
std::shared_ptr<track_meter> or_unwritten(std::shared_ptr<track_meter> m)
{
    return m ? std::move(m)
             : std::make_shared<track_meter>(store::writer<std::pair<float, bool>>{});
}

} // namespace

track_meter::seat track_meter::seat_track(std::shared_ptr<track_meter> m)
{
    m = or_unwritten(std::move(m));
    ++m->tracks_;
    return seat{std::move(m), nullptr};
}

track_meter::seat track_meter::seat_monitor(std::shared_ptr<track_meter> m,
                                            std::shared_ptr<track_monitoring_processor_state> s)
{
    m = or_unwritten(std::move(m));
    const auto* monitor = s.get();
    if (!m->monitor_)
        m->monitor_ = std::move(s);
    return seat{std::move(m), monitor};
}

void track_meter::publish(track_processor_state& track, const audio::engine& e)
{
    // Acquired before the level: monitoring that began resets the level first.
    if (monitor_ && monitor_->monitoring.load(std::memory_order_acquire)) {
        // Meanwhile the track's regions are faded out: their clips reach no
        // output and are dropped.
        track.clipped.exchange(false);
        meter_.set({monitor_->level.load(), clip_report_.take(monitor_->clipped, e)});
        return;
    }
    // Monitoring that ended since the last commit may have clipped in its
    // last blocks: that input left the track, so its clip is reported now
    // rather than kept for the next time monitoring begins.
    const bool input_clip = monitor_ && monitor_->clipped.exchange(false);
    const bool regions_clip = track.clipped.exchange(false);
    meter_.set({track.level.load(), clip_report_.take(input_clip || regions_clip, e)});
}

void track_meter::publish_alone(track_monitoring_processor_state& monitor, bool monitored,
                                const audio::engine& e)
{
    // Until the audio side monitors, the level is the one monitoring last
    // left, not yet the input's.
    if (tracks_ > 0 || !monitored || !monitor.monitoring.load(std::memory_order_acquire))
        return;
    meter_.set({monitor.level.load(), clip_report_.take(monitor.clipped, e)});
}

} // namespace osr::playback

#include "osr/playback/track_meter.hpp"

#include <algorithm>
#include <cmath>

#include "osr/audio/buffer_ops.hpp"

namespace osr::playback::detail {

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

} // namespace osr::playback::detail

#pragma once

#include <cmath>
#include <cstdint>

#include "osr/audio/frames.hpp"

namespace osr::playback {

// Model times may come from documents and remote control: bound them before
// they become frame counts, so that a huge or non-finite value can never make
// an out-of-range integer.
inline constexpr double max_seconds = 1.0e9;

// x rounded half away from zero; NaN gives 0 and the range is clamped.
inline audio::frames_t nearest_frames(double x)
{
    if (!(x == x))
        return 0;
    constexpr double limit = 4.0e18;
    if (x > limit)
        x = limit;
    if (x < -limit)
        x = -limit;
    return static_cast<std::int64_t>(std::round(x));
}

// The frame at which time `t` falls, counted from time 0 at `rate` frames a
// second. Every boundary's frame is this one function of its time, so an item
// that ends and the item that starts there agree on it, and a time made by
// seconds_at() comes back as its own frame.
inline audio::frames_t frame_at(double t, double rate)
{
    return nearest_frames(t * rate);
}

// The time of a whole frame: what the playhead reports, so that its position
// is always a whole frame from time 0 and no block moves it off that grid.
inline double seconds_at(audio::frames_t f, double rate)
{
    return static_cast<double>(f.value) / rate;
}

// Times compared as the audio side compares them: by their frames, so that a
// position on an item's first frame lies in that item also where the item's
// start rounds down to it. Without a rate (0), by their seconds.
struct frame_order
{
    double rate;

    // False when either is not a number, as `<` is.
    bool before(double a, double b) const
    {
        if (!(a == a) || !(b == b) || !(rate > 0.0))
            return a < b;
        return frame_at(a, rate) < frame_at(b, rate);
    }
};

inline double clamp_seconds(double t, double fallback = 0.0)
{
    if (!std::isfinite(t))
        return fallback;
    if (t > max_seconds)
        return max_seconds;
    if (t < -max_seconds)
        return -max_seconds;
    return t;
}

} // namespace osr::playback

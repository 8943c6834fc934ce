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

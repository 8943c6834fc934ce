#pragma once

// Plays one span of a decoded buffer at the output rate, with a gain, fades,
// a start delay and a short declick when stopped early. Used by the track
// processor until the audio layer's own buffer reader takes its place; rates
// that differ are bridged by linear interpolation.

#include <chrono>
#include <cstdint>

#include "osr/audio/buffer.hpp"
#include "osr/audio/context.hpp"
#include "osr/audio/settings.hpp"

namespace osr::playback {

class region_reader
{
public:
    void prepare(const audio::settings& s);
    // Loads [start, end) of `b` (source frames, clamped to the buffer). A
    // negative delay skips into the span; a positive one waits that many
    // output frames.
    void set(audio::stereo_buffer b, audio::frames_t start, audio::frames_t end, float gain,
             std::chrono::duration<double> fade_in, std::chrono::duration<double> fade_out,
             audio::frames_t delay);
    // Writes output frames [start, start + frames) of channels 0 and 1 of
    // ctx.output; returns the end of what it wrote, counted from `start`.
    audio::frames_t work(const audio::context& ctx, audio::frames_t start, audio::frames_t frames);
    // Fades out over the declick length and then is done.
    void soft_reset();

    bool done() const noexcept { return done_; }

private:
    float envelope_gain() const;
    void advance_envelopes(double frames);
    float sample(const float* data, double pos) const;

    audio::stereo_buffer buffer_;
    double position_ = 0.0; // source frames
    std::int64_t end_ = 0;
    std::int64_t delay_ = 0;
    std::int32_t out_rate_ = 0;
    std::int32_t channels_ = 0;
    double step_ = 1.0; // source frames per output frame
    float gain_ = 1.0f;
    double fade_in_ = 1.0, fade_in_inc_ = 0.0;
    double fade_out_ = 1.0, fade_out_inc_ = 0.0;
    std::int64_t declick_length_ = 0;
    std::int64_t declick_counter_ = 0;
    bool stopping_ = false;
    bool done_ = true;
};

} // namespace osr::playback

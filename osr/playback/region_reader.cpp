/*
 * Resamples a span of a stereo buffer into output blocks by moving a fractional source position on
 * by step_ per output frame. set loads the span, prepare fits the step and any waiting delay to
 * the output rate, and work waits out the delay, then writes samples shaped by gain, fades and
 * declick. soft_reset only pulls end_ closer, so work's own loop finishes the stop.
 */
#include "osr/playback/region_reader.hpp"

#include <algorithm>
#include <cmath>

namespace osr::playback {

void region_reader::prepare(const audio::settings& s)
{
    // A waiting delay counts output frames, so it is rescaled before out_rate_ is overwritten:
    // 4410 frames at 44100 become 4800 at 48000.
    if (out_rate_ > 0 && delay_ > 0 && s.sample_rate > 0)
        delay_ = delay_ * s.sample_rate / out_rate_;
    out_rate_ = s.sample_rate;
    channels_ = s.channels;
    declick_length_ = static_cast<std::int64_t>(static_cast<double>(out_rate_) * 0.004);
    const int src = buffer_.sample_rate();
    step_ = (src > 0 && out_rate_ > 0) ? static_cast<double>(src) / out_rate_ : 1.0;
}

void region_reader::set(audio::stereo_buffer b, audio::frames_t start, audio::frames_t end,
                        float gain, std::chrono::duration<double> fade_in,
                        std::chrono::duration<double> fade_out, audio::frames_t delay)
{
    // The span may come from a document: keep it inside the buffer.
    const std::int64_t length = b.frames().value;
    std::int64_t pos = std::clamp<std::int64_t>(start.value, 0, length);
    // An end before the start gives an empty span, which is done at once.
    end_ = std::max(pos, std::clamp<std::int64_t>(end.value, 0, length));
    buffer_ = std::move(b);
    position_ = static_cast<double>(pos);
    const int src = buffer_.sample_rate();
    step_ = (src > 0 && out_rate_ > 0) ? static_cast<double>(src) / out_rate_ : 1.0;
    gain_ = gain;
    const double rate = src > 0 ? src : 1;
    const double fi = fade_in.count() > 0.0 && std::isfinite(fade_in.count()) ? rate * fade_in.count() : 0.0;
    const double fo = fade_out.count() > 0.0 && std::isfinite(fade_out.count()) ? rate * fade_out.count() : 0.0;
    fade_in_ = fi > 0.0 ? 0.0 : 1.0;
    fade_in_inc_ = fi > 0.0 ? 1.0 / fi : 0.0;
    // Starts above 1 and is clamped when read: a span of 48000 frames with a fade of 12000 starts
    // at 4, passes 1 after 36000 frames and reaches 0 at the end.
    fade_out_ = fo > 0.0 ? static_cast<double>(end_ - pos) / fo : 1.0;
    fade_out_inc_ = fo > 0.0 ? -1.0 / fo : 0.0;
    delay_ = 0;
    if (delay.value < 0) {
        // Output frames become source frames here, capped at the span's end: a delay of -480 at
        // step 0.5 skips 240.
        const double skip = std::min(static_cast<double>(-delay.value) * step_,
                                     static_cast<double>(end_) - position_);
        position_ += skip;
        advance_envelopes(std::ceil(skip));
    } else {
        delay_ = delay.value;
    }
    stopping_ = false;
    done_ = position_ >= static_cast<double>(end_);
}

void region_reader::advance_envelopes(double frames)
{
    fade_in_ += fade_in_inc_ * frames;
    fade_out_ += fade_out_inc_ * frames;
}

float region_reader::envelope_gain() const
{
    return gain_ * static_cast<float>(std::clamp(fade_in_, 0.0, 1.0)) *
           static_cast<float>(std::clamp(fade_out_, 0.0, 1.0));
}

float region_reader::sample(const float* data, double pos) const
{
    const auto i = static_cast<std::int64_t>(pos);
    const double frac = pos - static_cast<double>(i);
    const float a = data[i];
    // The last frame before end_ is held instead of blended, so nothing at or past end_ is read.
    if (frac == 0.0 || i + 1 >= end_)
        return a;
    return a + static_cast<float>(frac) * (data[i + 1] - a);
}

audio::frames_t region_reader::work(const audio::context& ctx, audio::frames_t start,
                                    audio::frames_t frames)
{
    const std::int64_t before = declick_counter_;
    declick_counter_ = std::min(declick_length_, declick_counter_ + std::max<std::int64_t>(0, frames.value));
    if (buffer_.empty() || frames.value <= 0 || done_)
        return 0;
    std::int64_t n = frames.value;
    std::int64_t first = start.value;
    std::int64_t used = 0;
    // For a block of 512, a delay of 1000 drops to 488 and nothing is written; a delay of 100
    // leaves 412 frames to fill.
    if (delay_ >= n) {
        delay_ -= n;
        return 0;
    }
    if (delay_ > 0) {
        first += delay_;
        n -= delay_;
        used = delay_;
        delay_ = 0;
    }
    const int channels = std::min(ctx.channels, 2);
    float* left = channels >= 1 ? ctx.output[0] : nullptr;
    float* right = channels >= 2 ? ctx.output[1] : nullptr;
    const float* src_l = buffer_.left.samples.data();
    const float* src_r = buffer_.right.samples.data();
    const double src_step = step_;
    const double end = static_cast<double>(end_);
    std::int64_t written = 0;
    for (; written < n && position_ < end; ++written) {
        const float g = envelope_gain();
        const std::int64_t o = first + written;
        if (left)
            left[o] = sample(src_l, position_) * g;
        if (right)
            right[o] = sample(src_r, position_) * g;
        position_ += src_step;
        // The fade increments are per source frame, so they advance by the same step as the
        // position.
        advance_envelopes(src_step);
    }
    if (position_ >= end)
        done_ = true;
    if (written == 0)
        return 0;
    if (declick_length_ > 0 && (stopping_ || before < declick_length_)) {
        const double len = static_cast<double>(declick_length_);
        // Picks up where the last block left the ramp: with a length of 176 and 44 frames counted,
        // it starts at 0.25 rising or 0.75 falling.
        double f = stopping_ ? 1.0 - static_cast<double>(before) / len : static_cast<double>(before) / len;
        const double inc = stopping_ ? -1.0 / len : 1.0 / len;
        for (std::int64_t i = 0; i < written; ++i, f += inc) {
            const float k = static_cast<float>(std::clamp(f, 0.0, 1.0));
            if (left)
                left[first + i] *= k;
            if (right)
                right[first + i] *= k;
        }
    }
    return used + written;
}

void region_reader::soft_reset()
{
    // A repeated call must not restart a ramp already falling, as the level would jump back up.
    if (stopping_ && !done_)
        return;
    stopping_ = true;
    declick_counter_ = 0;
    // The declick length counts output frames: from position 1000 at step 0.5, 176 of them end at
    // 1088. A span that ends sooner keeps its end.
    const double stop_at = position_ + static_cast<double>(declick_length_) * step_;
    if (stop_at < static_cast<double>(end_))
        end_ = static_cast<std::int64_t>(stop_at);
    if (position_ >= static_cast<double>(end_))
        done_ = true;
}

} // namespace osr::playback

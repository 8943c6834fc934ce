/*
 * Plays a span of a stereo buffer into output blocks. set() fixes the span, gain and fades, and
 * work() then renders it, either by straight copy or by letting libsamplerate pull source frames
 * through read_(). Converted plays get gain and fades at the source rate inside read_(), copied
 * ones right after the copy, and fade_frame_ counts for both. The declick ramp is laid over the
 * result last, in device frames. prepare() has to come before rendering, since it supplies the
 * device rate and the scratch sizes the other methods rely on.
 */
#include "osr/audio/buffer_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace osr::audio::processors {

namespace {

double clamp01(double x)
{
    return std::clamp(x, 0.0, 1.0);
}

// Rise per source frame of a linear fade: 0.01 s at 48000 Hz gives 1/480, so the fade is complete
// after 480 frames. Without a length or a rate the step is 0.
double step_for(double length, std::int32_t rate)
{
    return length > 0 && rate > 0 ? 1.0 / (static_cast<double>(rate) * length) : 0.0;
}

// Carries replaced buffers to the async context, where they are released.
struct release_buffer
{
    stereo_buffer buffer;
    // Nothing to run: the buffer goes when the async side destroys the closure after its batch.
    void operator()(communicator::async_context) {}
};

} // namespace

buffer_reader::buffer_reader() : converter_{make_state_(2)}
{
}

// The converter cannot be moved along, because its callback data is the address of the reader that
// made it. left_ and right_ are copied as they are, so they count on the moved buffer keeping its
// sample storage in place.
buffer_reader::buffer_reader(buffer_reader&& other)
    : buffer_{std::move(other.buffer_)}, cursor_{other.cursor_}, end_{other.end_},
      max_block_{other.max_block_}, device_rate_{other.device_rate_}, channels_{other.channels_},
      needs_resampling_{other.needs_resampling_}, ratio_{other.ratio_}, chunk_{other.chunk_},
      read_scratch_{std::move(other.read_scratch_)}, out_scratch_{std::move(other.out_scratch_)},
      converter_{make_state_(2)}, left_{other.left_}, right_{other.right_},
      retired_{std::move(other.retired_)}, retired_count_{std::exchange(other.retired_count_, 0)}
{
    other.left_ = other.right_ = nullptr;
    other.idle_ = true;
}

buffer_reader::~buffer_reader() = default;

SRC_STATE* buffer_reader::make_state_(int channels)
{
    int error = 0;
    SRC_STATE* s =
        src_callback_new(&buffer_reader::read_callback, resampling_, channels, &error, this);
    if (!s)
        throw std::runtime_error{std::string{"libsamplerate error: "} + src_strerror(error)};
    return s;
}

long buffer_reader::read_callback(void* self, float** data)
{
    return static_cast<buffer_reader*>(self)->read_(data);
}

// ratio_ is output rate over input rate: a 24000 Hz buffer on a 48000 Hz device gives 2. Before
// prepare() the device rate is 0 and no conversion is chosen.
void buffer_reader::update_rate()
{
    auto rate = buffer_.sample_rate();
    needs_resampling_ = device_rate_ != 0 && rate > 0 && device_rate_ != rate;
    ratio_ = rate > 0 ? static_cast<double>(device_rate_) / rate : 0.0;
}

void buffer_reader::prepare(const settings& s)
{
    // A pending delay counts device frames, so it is rescaled while device_rate_ still holds the
    // old rate: 480 frames at 48000 Hz become 441 at 44100 Hz.
    if (device_rate_ != 0)
        delay_ = static_cast<std::int64_t>(static_cast<double>(delay_.value) * s.sample_rate /
                                           device_rate_);
    channels_ = s.channels;
    device_rate_ = s.sample_rate;
    max_block_ = s.buffer_size;
    auto old_resampling = resampling_;
    resampling_ = static_cast<std::int32_t>(s.resampling);
    update_rate();
    chunk_ = 64;
    read_scratch_ = std::vector<float>(128);
    out_scratch_ =
        std::vector<float>(2 * static_cast<std::size_t>(std::max<std::int64_t>(0, max_block_)));
    fade_in_step_ = step_for(fade_in_, buffer_.sample_rate());
    fade_out_step_ = step_for(fade_out_, buffer_.sample_rate());
    // Truncated to whole frames: 192 at 48000 Hz, 176 at 44100 Hz.
    declick_length_ = static_cast<std::int64_t>(device_rate_ * 0.004);
    // Only another converter type needs a new state; a changed rate reaches the converter through
    // ratio_ with each read.
    if (resampling_ != old_resampling) {
        converter_.reset(make_state_(2));
        converter_used_ = false;
    }
}

void buffer_reader::retire(stereo_buffer&& b) noexcept
{
    if (b.left.samples.empty() && b.right.samples.empty())
        return;
    if (retired_count_ == retire_slots) {
        // set() was called again and again without a work() in between.
        count_rt_warning(rt_warning::retired_buffers_overflow);
        retired_[0] = std::move(b);
        return;
    }
    retired_[retired_count_++] = std::move(b);
}

void buffer_reader::flush_retired(const communicator::rt_context& rt) noexcept
{
    // Empties from the last slot down. The count drops only once the closure has been built, since
    // a queue without room constructs nothing and leaves the buffer in its slot.
    while (retired_count_ > 0) {
        auto& b = retired_[retired_count_ - 1];
        if (!rt.comm() || !rt.try_emplace_async<release_buffer>(std::move(b)))
            return; // stays here; the next work() tries again
        --retired_count_;
    }
}

void buffer_reader::set(stereo_buffer buffer, frames_t start, frames_t end, float gain,
                        std::chrono::duration<double> fade_in,
                        std::chrono::duration<double> fade_out, frames_t offset, frames_t length)
{
    // Taken now, because the buffer is moved from before the span is clamped.
    frames_t size = buffer.frames();
    // Replaying the same samples (the usual case for a region) releases
    // nothing: the new value holds them too.
    bool same = buffer_.left.samples.data() == buffer.left.samples.data() &&
                buffer_.right.samples.data() == buffer.right.samples.data();
    if (!same)
        retire(std::move(buffer_));
    buffer_ = std::move(buffer);
    left_ = buffer_.left.samples.data();
    right_ = buffer_.right.samples.size() >= buffer_.left.samples.size()
                 ? buffer_.right.samples.data()
                 : left_;
    // Has to follow the buffer's replacement: the choice of span below and the skip for a negative
    // offset both use the new rate.
    update_rate();
    if (length.value >= 0 && !needs_resampling_)
        end = start + length;
    // Forces 0 <= cursor_ <= end_ <= size. A span that is reversed or lies outside the buffer
    // becomes empty, and the play is idle at once.
    cursor_ = std::clamp(start, frames_t{0}, size);
    end_ = std::max(cursor_, std::min(end, size));
    read_end_ = end_;
    // The maximum stands for no limit on the output.
    output_left_ = std::numeric_limits<std::int64_t>::max();
    if (length.value >= 0 && needs_resampling_) {
        // Enough beyond the end for the converter's filter to reach the
        // play's last output frame.
        constexpr std::int64_t reach = 64;
        read_end_ = std::min(size, end_ + std::max<std::int64_t>(reach, chunk_));
        output_left_ = length.value;
    }

    auto rate = buffer_.sample_rate();
    gain_ = gain;
    fade_in_ = fade_in.count();
    fade_out_ = fade_out.count();
    fade_in_step_ = step_for(fade_in_, rate);
    fade_out_step_ = step_for(fade_out_, rate);
    fade_frame_ = 0;
    // Measured before a negative offset moves the cursor, and up to end_ rather than read_end_, so
    // the fades keep their place in the whole span.
    span_ = (end_ - cursor_).value;
    if (offset.value >= 0) {
        delay_ = offset;
    } else {
        double ratio = ratio_ > 0 ? ratio_ : 1.0;
        // Device frames become source frames: an offset of -480 at ratio 2 skips 240 of them. The
        // fade counter moves on as well, so a play entered midway has the fade level of that
        // place.
        double skip = static_cast<double>(-offset.value) / ratio;
        cursor_ = std::min(cursor_ + static_cast<std::int64_t>(skip), end_);
        fade_frame_ = static_cast<std::int64_t>(std::ceil(skip));
        // The skipped part counts against a set length: 1000 device frames with an offset of -300
        // leave 700 to write.
        if (output_left_ != std::numeric_limits<std::int64_t>::max())
            output_left_ = std::max<std::int64_t>(0, output_left_ + offset.value);
        delay_ = 0;
    }
    // declick_position_ is left alone, so a play set after the ramp has run starts at full level
    // unless rise_from() lowers it.
    fading_out_ = false;
    // Only a converter that has run holds anything to clear; resetting one at
    // every section boundary made those callbacks several times slower.
    if (converter_used_) {
        src_reset(converter_.get());
        converter_used_ = false;
    }
    idle_ = cursor_ >= end_ || output_left_ == 0;
}

// Gain times both fades at one frame of the span. With a step of 1/480 and a span of 4800, frame
// 240 is at half level in the fade-in and frame 4560 at half level in the fade-out. Where the two
// overlap they multiply.
double buffer_reader::fade_factor(std::int64_t frame) const noexcept
{
    const double in = fade_in_ > 0 ? clamp01(static_cast<double>(frame) * fade_in_step_) : 1.0;
    const double out =
        fade_out_ > 0 ? clamp01(static_cast<double>(span_ - frame) * fade_out_step_) : 1.0;
    return gain_ * in * out;
}

bool buffer_reader::fades_idle_over(std::int64_t frames) const noexcept
{
    // Both factors are exactly 1 over the next `frames` frames: the fade-in
    // rises and the fade-out falls, so their first and last frame tell.
    if (fade_in_ > 0 && !(static_cast<double>(fade_frame_) * fade_in_step_ >= 1.0))
        return false;
    if (fade_out_ > 0 &&
        !(static_cast<double>(span_ - (fade_frame_ + std::max<std::int64_t>(frames, 1) - 1)) *
              fade_out_step_ >=
          1.0))
        return false;
    return true;
}

// fade_frame_ moves on by m on either path, keeping it in step with the cursor for the next block.
void buffer_reader::apply_gain_and_fades(const context& ctx, std::int64_t w, std::int64_t m)
{
    if (fades_idle_over(m)) {
        // The common case, without a fade: a product of two floats is exact in
        // double, so the float product below gives the same samples.
        fade_frame_ += m;
        if (gain_ == 1.0f)
            return;
        for (int c = 0; c < ctx.channels; ++c) {
            float* out = ctx.output[c] + w;
            for (std::int64_t j = 0; j < m; ++j)
                out[j] *= gain_;
        }
        return;
    }
    for (std::int64_t j = 0; j < m; ++j) {
        const double factor = fade_factor(fade_frame_++);
        for (int c = 0; c < ctx.channels; ++c)
            ctx.output[c][w + j] = static_cast<float>(ctx.output[c][w + j] * factor);
    }
}

// Called by libsamplerate whenever it wants input, so cursor_ can run ahead of what has been
// heard. Returning 0 tells the converter that the input has ended.
long buffer_reader::read_(float** data)
{
    auto k = std::min(cursor_ + chunk_, read_end_).value - cursor_.value;
    // k can be negative: a play of a set length may read past end_, and soft_reset() then pulls
    // read_end_ back behind the cursor.
    k = std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(read_scratch_.size() / 2));
    float* out = read_scratch_.data();
    const float* l = left_ + cursor_.value;
    const float* r = right_ + cursor_.value;
    if (fades_idle_over(k)) {
        for (std::int64_t i = 0; i < k; ++i) {
            out[2 * i] = l[i] * gain_;
            out[2 * i + 1] = r[i] * gain_;
        }
        fade_frame_ += k;
    } else {
        for (std::int64_t i = 0; i < k; ++i) {
            const double factor = fade_factor(fade_frame_++);
            out[2 * i] = static_cast<float>(l[i] * factor);
            out[2 * i + 1] = static_cast<float>(r[i] * factor);
        }
    }
    *data = out;
    cursor_ += k;
    return static_cast<long>(k);
}

frames_t buffer_reader::work(const context& ctx, frames_t offset, frames_t frames)
{
    flush_retired(ctx.rt);
    // The ramp's clock advances even when the block stays silent, so p keeps the value from the
    // block's start for the declick below.
    auto p = declick_position_;
    declick_position_ = std::min(p + frames.value, declick_length_);
    if (buffer_.empty() || frames.value == 0)
        return 0;
    // A delay of 300 over blocks of 256 leaves 44 after the first; the second writes 212 frames
    // from its frame 44 and returns 256.
    if (delay_ >= frames) {
        delay_ -= frames;
        return 0;
    }
    auto elapsed = delay_;
    std::int64_t w = offset.value + delay_.value;
    std::int64_t n = frames.value - delay_.value;
    delay_ = 0;

    std::int64_t m = 0;
    if (needs_resampling_) {
        // The output scratch holds one block of the prepared size, and a play of a set length must
        // not write beyond it.
        n = std::min<std::int64_t>(n, static_cast<std::int64_t>(out_scratch_.size() / 2));
        n = std::min(n, output_left_);
        converter_used_ = converter_used_ || n > 0;
        m = n > 0 ? src_callback_read(converter_.get(), ratio_, n, out_scratch_.data()) : 0;
        m = std::max<std::int64_t>(m, 0);
        int written = std::min(channels_, ctx.channels);
        if (written >= 1 && m > 0) {
            const float* s = out_scratch_.data();
            for (std::int64_t i = 0; i < m; ++i)
                ctx.output[0][w + i] = s[2 * i];
            if (written >= 2)
                for (std::int64_t i = 0; i < m; ++i)
                    ctx.output[1][w + i] = s[2 * i + 1];
        }
        output_left_ -= m;
        // The converter can still hold frames after its input has ended, so the end is judged by
        // its output and not by the cursor.
        idle_ = m == 0 || output_left_ == 0;
    } else {
        m = std::min(cursor_.value + n, end_.value) - cursor_.value;
        if (ctx.channels >= 1)
            std::copy_n(left_ + cursor_.value, m, ctx.output[0] + w);
        if (ctx.channels >= 2)
            std::copy_n(right_ + cursor_.value, m, ctx.output[1] + w);
        // Tested before the cursor moves, so the reader turns idle in the very block that reaches
        // the end.
        idle_ = cursor_.value + n >= end_.value;
        cursor_ += m;
        apply_gain_and_fades(ctx, w, m);
    }

    // The declick's place is the rendered frame's own, counted from the
    // stream's start (or the stop): the frames of the delay come first.
    const std::int64_t q = p + elapsed.value;
    if (m > 0 && (q < declick_length_ || fading_out_)) {
        // With no ramp length (a device rate below 250 Hz) a fade-out is
        // simply silence.
        double len = static_cast<double>(declick_length_);
        // With 192 ramp frames, q = 48 gives 0.25 rising or 0.75 falling. A fade-out still comes
        // through here after its ramp is over, and the clamp then holds it at silence.
        double f = len > 0 ? static_cast<double>(q) / len : 1.0;
        double df = len > 0 ? 1.0 / len : 0.0;
        if (fading_out_) {
            f = len > 0 ? 1.0 - f : 0.0;
            df = -df;
        }
        for (std::int64_t j = 0; j < m; ++j) {
            float g = static_cast<float>(clamp01(f));
            for (int c = 0; c < ctx.channels; ++c)
                ctx.output[c][w + j] *= g;
            f += df;
        }
    }
    return m > 0 ? elapsed + m : frames_t{0};
}

buffer_reader::plain_stretch buffer_reader::take_plain(const communicator::rt_context& rt,
                                                       frames_t frames)
{
    // Each of these would make work() do more than copy and scale. A finished declick also means
    // its position needs no advancing here.
    if (idle_ || buffer_.empty() || frames.value <= 0 || delay_.value != 0 || needs_resampling_ ||
        fading_out_ || declick_position_ < declick_length_)
        return {};
    const std::int64_t m = std::min(cursor_.value + frames.value, end_.value) - cursor_.value;
    if (m <= 0 || !fades_idle_over(m))
        return {};
    // What work() does around its copy.
    flush_retired(rt);
    // The pointers look into buffer_, so the stretch has to be used before another set() replaces
    // it.
    const plain_stretch s{left_ + cursor_.value, right_ + cursor_.value, gain_, m};
    idle_ = cursor_.value + frames.value >= end_.value;
    cursor_ += m;
    fade_frame_ += m;
    return s;
}

// If the old play is 48 frames into a 192-frame fall, it stands at 0.75 and this one starts at
// 0.25. A reader that is itself fading out is left alone, as its position counts the fall.
void buffer_reader::rise_from(std::int64_t frames) noexcept
{
    if (fading_out_)
        return;
    declick_position_ =
        std::clamp<std::int64_t>(std::min(frames, declick_position_), 0, declick_length_);
}

void buffer_reader::soft_reset()
{
    // Starting the ramp again in mid-fall would make the level jump back up.
    if (!idle_ && fading_out_)
        return;
    fading_out_ = true;
    declick_position_ = 0;
    double ratio = ratio_ > 0 ? ratio_ : 1.0;
    // The ramp's length in source frames: 192 device frames at ratio 2 need 96. The span is cut to
    // that, while span_ stays as set so that running fades do not jump.
    auto n = static_cast<std::int64_t>(static_cast<double>(declick_length_) / ratio);
    if (end_.value - cursor_.value > n)
        end_ = cursor_ + n;
    read_end_ = std::min(read_end_, end_);
    output_left_ = std::min(output_left_, declick_length_);
}

} // namespace osr::audio::processors

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <samplerate.h>

#include "osr/audio/buffer.hpp"
#include "osr/audio/context.hpp"
#include "osr/audio/frames.hpp"
#include "osr/audio/rt_warnings.hpp"
#include "osr/audio/settings.hpp"

namespace osr::audio::processors {

struct src_delete_t
{
    void operator()(SRC_STATE* s) const noexcept { src_delete(s); }
};

// Reads one stereo_buffer into the first two output channels of a block at
// the device rate, converting with libsamplerate when the buffer's rate
// differs; with a start delay, a gain, linear fades and a 4 ms declick.
// prepare runs where the engine prepares states; everything else on the
// audio thread, where it neither allocates nor frees: a buffer it replaces is
// handed to the async context by the next work().
class buffer_reader
{
public:
    buffer_reader();
    // Takes over the play's buffer and position but none of its fades and
    // gain; the result is idle, with a fresh converter.
    buffer_reader(buffer_reader&& other);
    buffer_reader& operator=(buffer_reader&&) = delete;
    ~buffer_reader();

    // Throws std::runtime_error "libsamplerate error: ..." when the converter
    // cannot be made, std::length_error for an impossible block size.
    void prepare(const settings& s);

    // Starts a play of source frames [start, end) after `offset` device
    // frames; a negative offset starts -offset device frames into the play.
    // A `length` of zero or more is the play's length in device frames from
    // its start: without conversion the span then ends at start + length;
    // with conversion the output stops there, and the converter may read a
    // little past `end` (within the buffer) so that it does not run dry
    // before.
    void set(stereo_buffer buffer, frames_t start, frames_t end, float gain,
             std::chrono::duration<double> fade_in, std::chrono::duration<double> fade_out,
             frames_t offset, frames_t length = -1);

    // Writes (does not add) into ctx.output over [offset, offset + frames);
    // returns the frames covered from offset (elapsed delay plus frames
    // written), or 0 when nothing was written.
    frames_t work(const context& ctx, frames_t offset, frames_t frames);

    // The samples of a plain stretch: the next `frames` device frames are
    // the buffer's own from `left` and `right`, times `gain`, with no delay,
    // conversion, fade or declick on them.
    struct plain_stretch
    {
        const float* left = nullptr;
        const float* right = nullptr;
        float gain = 1.0f;
        frames_t frames = 0;
    };

    // When the next work() over `frames` frames would write a plain
    // stretch, moves on as that work() would and returns the stretch
    // instead of writing it, for a caller that mixes it in place; otherwise
    // returns none (frames 0) and changes nothing.
    plain_stretch take_plain(const communicator::rt_context& rt, frames_t frames);

    // Stops the play with the 4 ms declick; a running fade-out continues.
    void soft_reset();

    // Frames of the declick ramp gone by: of the fade-in since the stream
    // opened, or of the fade-out since soft_reset(); at most its length.
    std::int64_t declick_position() const noexcept { return declick_position_; }
    // A play just set takes over from one that began its fade-out `frames`
    // ago: its declick rises from there as that one falls, so the two sum
    // to the level of one. A ramp already further down stays where it is.
    void rise_from(std::int64_t frames) noexcept;

    bool idle() const noexcept { return idle_; }
    bool fading_out() const noexcept { return fading_out_; }
    frames_t cursor() const noexcept { return cursor_; }
    frames_t end() const noexcept { return end_; }
    frames_t delay() const noexcept { return delay_; }
    bool needs_resampling() const noexcept { return needs_resampling_; }
    const stereo_buffer& buffer() const noexcept { return buffer_; }

private:
    static constexpr std::size_t retire_slots = 4;

    SRC_STATE* make_state_(int channels);
    long read_(float** data);
    static long read_callback(void* self, float** data);
    void update_rate();
    bool fades_idle_over(std::int64_t frames) const noexcept;
    double fade_factor(std::int64_t frame) const noexcept;
    void apply_gain_and_fades(const context& ctx, std::int64_t w, std::int64_t m);
    void retire(stereo_buffer&& b) noexcept;
    void flush_retired(const communicator::rt_context& rt) noexcept;

    stereo_buffer buffer_;
    frames_t delay_ = 0;
    frames_t cursor_ = 0;
    frames_t end_ = 0;
    std::int64_t max_block_ = 0;
    std::int32_t device_rate_ = 0;
    std::int32_t channels_ = 2;
    std::int32_t resampling_ = 2;
    bool needs_resampling_ = false;
    double ratio_ = 0;
    std::int64_t chunk_ = 0;
    float gain_ = 1.0f;
    double fade_in_ = 0;
    double fade_out_ = 0;
    double fade_in_step_ = 0;
    double fade_out_step_ = 0;
    // The fades are functions of the source frame's place in the span, not
    // running sums, so that no sample depends on how the reads were cut:
    // `fade_frame_` counts the span's frames read so far, `span_` is its
    // length as set.
    std::int64_t fade_frame_ = 0;
    std::int64_t span_ = 0;
    // With conversion: where the converter's reads stop (end_, or a little
    // past it for a play of a set length) and the output frames left.
    frames_t read_end_ = 0;
    std::int64_t output_left_ = 0;
    std::int64_t declick_length_ = 0;
    std::int64_t declick_position_ = 0;
    bool fading_out_ = false;
    std::vector<float> read_scratch_;
    std::vector<float> out_scratch_;
    std::unique_ptr<SRC_STATE, src_delete_t> converter_;
    bool converter_used_ = false; // read from since its last reset
    bool idle_ = true;
    // The channels read; the right one falls back to the left when shorter.
    const float* left_ = nullptr;
    const float* right_ = nullptr;
    // Buffers replaced by set(), waiting for work() to send them away.
    std::array<stereo_buffer, retire_slots> retired_;
    std::size_t retired_count_ = 0;
};

// N readers so that plays can overlap (a new one while the old fades out);
// all active readers are mixed into the block.
template <std::size_t N> class multi_buffer_reader
{
public:
    // Starts the play on the first idle reader; with none idle the play is
    // dropped and counted (logged off the audio thread as
    // "full multi_buffer_reader!"). Pass a buffer the caller keeps a
    // reference to, so a dropped play frees nothing here.
    void set(stereo_buffer buffer, frames_t start, frames_t end, float gain,
             std::chrono::duration<double> fade_in, std::chrono::duration<double> fade_out,
             frames_t offset)
    {
        for (auto& r : readers_) {
            if (r.idle()) {
                r.set(std::move(buffer), start, end, gain, fade_in, fade_out, offset);
                return;
            }
        }
        count_rt_warning(rt_warning::full_multi_buffer_reader);
    }

    void soft_reset()
    {
        for (auto& r : readers_)
            r.soft_reset();
    }

    void prepare(const settings& s)
    {
        for (auto& r : readers_)
            r.prepare(s);
        auto channels = static_cast<std::size_t>(std::max(0, s.channels));
        max_block_ = std::max<std::int64_t>(0, s.buffer_size);
        scratch_.assign(channels * static_cast<std::size_t>(max_block_), 0.f);
        ptrs_.resize(channels);
        for (std::size_t c = 0; c < channels; ++c)
            ptrs_[c] = scratch_.data() + c * static_cast<std::size_t>(max_block_);
    }

    // Adds every active reader's output over [offset, offset + frames);
    // returns the largest extent written, 0 when none wrote.
    frames_t work(const context& ctx, frames_t offset, frames_t frames)
    {
        context own = ctx;
        own.output = ptrs_.data();
        own.channels = std::min(ctx.channels, static_cast<std::int32_t>(ptrs_.size()));
        if (offset.value < 0 || offset.value + frames.value > max_block_)
            frames =
                std::max<std::int64_t>(0, max_block_ - std::max<std::int64_t>(0, offset.value));
        frames_t result = 0;
        for (auto& r : readers_) {
            if (r.idle()) {
                r.work(own, offset, frames); // keeps its delay and declick moving
                continue;
            }
            for (int c = 0; c < own.channels; ++c)
                std::fill_n(ptrs_[static_cast<std::size_t>(c)] + offset.value, frames.value, 0.f);
            auto n = r.work(own, offset, frames);
            if (n.value <= 0)
                continue;
            for (int c = 0; c < own.channels; ++c) {
                const float* src = ptrs_[static_cast<std::size_t>(c)] + offset.value;
                float* dst = ctx.output[c] + offset.value;
                for (std::int64_t j = 0; j < n.value; ++j)
                    dst[j] += src[j];
            }
            result = std::max(result, n);
        }
        return result;
    }

    buffer_reader& operator[](std::size_t i) noexcept { return readers_[i]; }
    const buffer_reader& operator[](std::size_t i) const noexcept { return readers_[i]; }
    static constexpr std::size_t size() noexcept { return N; }

private:
    std::array<buffer_reader, N> readers_;
    std::vector<float> scratch_;
    std::vector<float*> ptrs_;
    std::int64_t max_block_ = 0;
};

} // namespace osr::audio::processors

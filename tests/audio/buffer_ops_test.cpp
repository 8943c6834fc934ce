/*
 * Checks the sample operations on raw channel pointers: conversion, mixing, gain, panning and
 * metering. Most tests fill a channels object, pass its pointer table to an operation, then
 * compare the samples or the returned value with expected ones. Ramps and the meter keep no state
 * in the samples, so tests feed the gain or level that one call returns into the next. The early
 * tests use small numbers worked by hand; the later ones run a plain loop, such as reference_meter
 * or pan_reference, and compare results bit for bit.
 */
#include "osr/audio/buffer_ops.hpp"
#include "osr/audio/buffer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/realtime_scope.hpp"

namespace osr::audio {
namespace {

using test::realtime_scope;

// Non-interleaved channels filled with one value.
struct channels
{
    // Sizes data once and only then takes the pointers, so no later growth of the outer vector can
    // move what they point to.
    channels(int n, std::int64_t frames, float value = 1.f)
        : data(static_cast<std::size_t>(n),
               std::vector<float>(static_cast<std::size_t>(frames), value))
    {
        for (auto& d : data)
            ptrs.push_back(d.data());
    }
    float** get() { return ptrs.data(); }
    std::vector<std::vector<float>> data;
    // Points into the inner vectors of data, so it holds only while they keep their storage.
    // Assigning a longer vector to a channel could reallocate it, and a copied object would still
    // point at the samples of the one it was copied from.
    std::vector<float*> ptrs;
};

TEST(frames, conversions_round_as_documented)
{
    using secs = std::chrono::duration<double>;
    // Half a second at 3 frames per second is 1.5 frames, which lies exactly between two counts.
    // It goes to 2, and -1.5 goes to -2, so adding a half and flooring would not do: that turns
    // -1.5 into -1. The floor and ceil variants give 1 and 2 for the same time.
    EXPECT_EQ(frames_t::from_time(secs{0.5}, 3), 2);
    EXPECT_EQ(frames_t::from_time(secs{-0.5}, 3), -2);
    EXPECT_EQ(frames_t::from_time_floor(secs{0.5}, 3), 1);
    EXPECT_EQ(frames_t::from_time_ceil(secs{0.5}, 3), 2);
    EXPECT_DOUBLE_EQ(frames_t{22050}.to_time(44100).count(), 0.5);
}

TEST(stereo_buffer, mono_shares_one_array_and_copies_share_samples)
{
    auto mono = make_mono_buffer(persist::array<float>{0.f, 1.f, 2.f}, 22050);
    EXPECT_TRUE(mono.is_mono());
    EXPECT_EQ(mono.frames(), 3);
    EXPECT_EQ(mono.sample_rate(), 22050);
    stereo_buffer copy = mono;
    EXPECT_EQ(copy.left.samples.data(), mono.left.samples.data());
    // The right side gets an array of its own with the same numbers. is_mono must therefore go by
    // whether the array is shared, while equality goes by contents: this buffer is not mono, yet
    // equals the mono one.
    stereo_buffer stereo{mono.left, {persist::array<float>{0.f, 1.f, 2.f}, 22050}};
    EXPECT_FALSE(stereo.is_mono());
    EXPECT_EQ(stereo, mono); // equal contents
    stereo_buffer empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.sample_rate(), 0);
}

TEST(buffer_ops, deinterleave_of_fewer_output_channels_reads_every_nth_sample)
{
    std::vector<float> in(4 * 3);
    std::iota(in.begin(), in.end(), 0.f);
    // The -1 fill marks what must stay untouched: the frames before and after the range, and the
    // whole third channel.
    channels out{3, 5, -1.f};
    // Writes 3 frames from output frame 1, taking 2 of the 4 input channels. The input is 0 to 11,
    // so the stride must be the input's channel count: channel 0 gets samples 0, 4 and 8, channel
    // 1 gets 1, 5 and 9.
    deinterleave(in.data(), out.get(), 1, 3, 4, 2);
    EXPECT_EQ(out.data[0], (std::vector<float>{-1, 0, 4, 8, -1}));
    EXPECT_EQ(out.data[1], (std::vector<float>{-1, 1, 5, 9, -1}));
    EXPECT_EQ(out.data[2], std::vector<float>(5, -1.f));

    std::vector<float> back(6);
    channels two{2, 3};
    // Same length as before, so the samples are assigned in place and the pointer taken by the
    // constructor still holds.
    two.data[1] = {4, 5, 6};
    interleave(two.get(), back.data(), 3, 2);
    EXPECT_EQ(back, (std::vector<float>{1, 4, 1, 5, 1, 6}));
}

TEST(buffer_ops, mix_merge_gain_and_zero_touch_only_their_range)
{
    channels a{2, 4, 2.f};
    channels b{2, 4, 1.f};
    // The numbers after the buffers are offset, frame count and channel count. Frames 1 and 2
    // become 1 + 2 = 3, and frames 0 and 3 keep their 1.
    mix(a.get(), b.get(), 1, 2, 2);
    EXPECT_EQ(b.data[1], (std::vector<float>{1, 3, 3, 1}));
    // Averages where mix adds: channel 0 holds 1, 3, 3, 1 after the mix, and with 2 on the other
    // side that gives 1.5 and 2.5. One channel is asked for, so channel 1 goes into the next step
    // as mix left it.
    merge(a.get(), b.get(), 4, 1);
    EXPECT_EQ(b.data[0], (std::vector<float>{1.5, 2.5, 2.5, 1.5}));
    gain(2.f, b.get(), 3, 1, 2);
    EXPECT_EQ(b.data[1], (std::vector<float>{1, 3, 3, 2}));
    zero(b.get(), 1, 2, 2);
    EXPECT_EQ(b.data[1], (std::vector<float>{1, 0, 0, 2}));
    mix(a.get(), b.get(), 0, 0); // no channels: nothing
    EXPECT_EQ(b.data[1], (std::vector<float>{1, 0, 0, 2}));
}

TEST(gain_ramp, rises_at_a_constant_slope_from_its_start)
{
    channels ch{1, 192};
    // Declared outside the block because the scope object should cover only the call, while the
    // result is checked after it ends.
    float g;
    {
        realtime_scope rt;
        // The first three arguments are start, current and target. 4 ms at 48000 Hz is 192 frames,
        // so these 96 frames take the gain half way, to about 0.5.
        g = gain(0.f, 0.f, 1.f, ch.get(), 0, 96, 1, 48000, 4.0);
    }
    EXPECT_EQ(ch.data[0][0], 0.f); // first frame still at the old value
    EXPECT_NEAR(g, 0.5f, 1e-5);
    // Carries on from the returned gain but still passes the original start, since the slope comes
    // from the distance between start and target. That keeps the ramp's speed the same however it
    // is cut into blocks.
    g = gain(0.f, g, 1.f, ch.get(), 96, 96, 1, 48000, 4.0);
    EXPECT_NEAR(g, 1.f, 1e-5);
    for (float x : ch.data[0])
        EXPECT_LE(x, 1.f);
    // Adding 192 rounded steps may end a hair short of 1, so a few single-frame calls are allowed
    // before the gain must equal the target exactly.
    for (int i = 0; i < 3 && g != 1.f; ++i)
        g = gain(0.f, g, 1.f, ch.get(), 0, 1, 1, 48000, 4.0);
    EXPECT_EQ(g, 1.f);
    channels more{1, 10};
    EXPECT_EQ(gain(0.f, 1.f, 1.f, more.get(), 0, 10, 1, 48000, 4.0), 1.f);
}

TEST(gain_ramp, current_at_target_multiplies_by_target_whatever_start)
{
    channels ch{2, 4, 2.f};
    // Start differs from the target, but current is already there, so no ramp runs: each 2 is
    // multiplied by 0.5 and gives 1.
    EXPECT_EQ(gain(0.1f, 0.5f, 0.5f, ch.get(), 0, 4, 2, 44100, 4.0), 0.5f);
    EXPECT_EQ(ch.data[1], std::vector<float>(4, 1.f));
    // A ramp of 0 ms has no frames to spread over, so the returned value is the target at once.
    EXPECT_EQ(gain(0.1f, 0.5f, 0.25f, ch.get(), 0, 4, 2, 44100, 0.0), 0.25f);
}

TEST(gain_ramp, a_ramp_shorter_than_a_frame_reaches_the_target_after_the_first_frame)
{
    channels ch{1, 4};
    // 0.01 ms at 44100 Hz is 0.441 of a frame, so one full step would overshoot and must stop at
    // the target. The first frame is still scaled by the old value 0, the others by 0.5.
    EXPECT_EQ(gain(0.f, 0.f, 0.5f, ch.get(), 0, 4, 1, 44100, 0.01), 0.5f);
    EXPECT_EQ(ch.data[0], (std::vector<float>{0, 0.5, 0.5, 0.5}));
}

TEST(gain_ramp, empty_ranges_and_missing_channels)
{
    channels ch{1, 4};
    // With no frames, the gain has to come back as it was, not jump to the target.
    EXPECT_EQ(gain(0.f, 0.25f, 1.f, ch.get(), 0, 0, 1, 1000, 4.0), 0.25f);
    // No channels: the value still advances (4 frames of 1/4) and nothing is touched.
    EXPECT_FLOAT_EQ(gain(0.f, 0.f, 1.f, nullptr, 0, 2, 0, 1000, 4.0), 0.5f);
}

// Regressions: a ramp whose slope comes out as 0 (start equal to target while
// current is elsewhere) stalled forever, and one of 0 frames from start ==
// target gave NaN.
TEST(gain_ramp, start_equal_to_target_neither_stalls_nor_gives_nan)
{
    struct ramp_case
    {
        double ramp_ms;
        // Index of the first frame that is scaled by the target itself. At 1000 Hz, 4 ms takes 4
        // steps, while 0.01 ms is under one frame and still takes one.
        int frames_to_target;
    };
    for (auto [ms, n] : {ramp_case{4.0, 4}, ramp_case{0.01, 1}}) {
        channels ch{1, 8};
        float g = gain(1.f, 0.f, 1.f, ch.get(), 0, 8, 1, 1000, ms);
        EXPECT_EQ(g, 1.f) << ms;
        for (float x : ch.data[0])
            EXPECT_FALSE(std::isnan(x)) << ms;
        // A frame is scaled before the gain steps on, so frame n is the first at full gain and the
        // one before it must still be lower. This rules out a jump straight to the target as well
        // as a stall.
        EXPECT_EQ(ch.data[0][static_cast<std::size_t>(n)], 1.f) << ms;
        EXPECT_LT(ch.data[0][static_cast<std::size_t>(n - 1)], 1.f) << ms;
    }
    channels ch{2, 8};
    // The same case for the pan position: start equals target, current is elsewhere, and the ramp
    // lasts only 0.0001 of a frame.
    float p = panning(0.5f, -1.f, 0.5f, ch.get(), 0, 8, 2, 1000, 0.0001);
    EXPECT_EQ(p, 0.5f);
    for (auto& c : ch.data)
        for (float x : c)
            EXPECT_FALSE(std::isnan(x));
    // A step given as 0 does not stall either.
    EXPECT_EQ(ramp_gain(0.f, 1.f, 0.f, ch.get(), 0, 2, 2), 1.f);
}

TEST(gain_ramp, a_ramp_reversed_midway_moves_from_where_it_is)
{
    // Began at 1 toward 0; now heading back up to 0.8 from 0.2.
    channels ch{1, 4};
    // Start to target runs downward, from 1 to 0.8, but current lies below the target. The
    // direction has to come from current and target, or the gain would move away from 0.8. The two
    // bounds check direction and no overshoot, not an exact speed.
    float g = gain(1.f, 0.2f, 0.8f, ch.get(), 0, 2, 1, 1000, 4.0);
    EXPECT_GT(g, 0.2f);
    EXPECT_LT(g, 0.8f);
}

TEST(panning, law_moves_the_attenuated_side_into_the_other)
{
    channels ch{2, 1};
    // At -0.5 the angle is a quarter of pi. The right side keeps sin, about 0.707, and the left
    // gains the cos share of the right on top of its own 1, about 1.707.
    panning(-0.5f, ch.get(), 0, 1, 2);
    EXPECT_FLOAT_EQ(ch.data[0][0], static_cast<float>(1 + std::cos(3.141592653589793 / 4)));
    EXPECT_FLOAT_EQ(ch.data[1][0], static_cast<float>(std::sin(3.141592653589793 / 4)));

    channels centre{2, 1, 0.3f};
    panning(0.f, centre.get(), 0, 1, 2);
    EXPECT_FLOAT_EQ(centre.data[0][0], 0.3f);
    EXPECT_FLOAT_EQ(centre.data[1][0], 0.3f);

    channels hard{3, 1};
    // Hard right adds the whole left side to the right, 1 + 1 = 2. The cosine of a rounded half pi
    // is tiny but not 0, so the left is checked with a tolerance. The third channel takes no part.
    panning(1.f, hard.get(), 0, 1, 3);
    EXPECT_FLOAT_EQ(hard.data[1][0], 2.f);
    EXPECT_NEAR(hard.data[0][0], 0.f, 1e-7);
    EXPECT_EQ(hard.data[2][0], 1.f);
}

TEST(panning, a_mono_signal_is_left_alone)
{
    channels ch{1, 4, 0.5f};
    // With one channel there is nothing to move between sides, so the pan goes straight to the
    // target. 4 frames of a ramp of about 176 would otherwise leave it near 0.02.
    EXPECT_EQ(panning(0.f, 0.f, 1.f, ch.get(), 0, 4, 1, 44100, 4.0), 1.f);
    EXPECT_EQ(ch.data[0], std::vector<float>(4, 0.5f));
    // Likewise here: 4 steps of 0.1 would only reach 0.4, yet the result is 1.
    EXPECT_EQ(ramp_panning(0.f, 1.f, 0.1f, ch.get(), 0, 4, 1), 1.f);
}

TEST(meter, falls_linearly_and_holds_the_clip_flag)
{
    channels silence{1, 100, 0.f};
    // The level falls by 0.75 per second, so 10 frames at 1000 Hz take 0.0075 off 0.5.
    auto [level, clipped] = meter(0.5f, silence.get(), 10, 1, 1000);
    EXPECT_NEAR(level, 0.4925f, 1e-6);
    EXPECT_FALSE(clipped);

    channels peak{1, 1, 1.2f};
    std::tie(level, clipped) = meter(0.f, peak.get(), 1, 1, 1000);
    EXPECT_FLOAT_EQ(level, 1.2f);
    EXPECT_TRUE(clipped);
    // No sample here exceeds 1, but the level carried in from the peak falls only from 1.2 to
    // 1.125. The flag follows the level, so it stays set until the level is back at 1 or below.
    std::tie(level, clipped) = meter(level, silence.get(), 100, 1, 1000);
    EXPECT_NEAR(level, 1.125f, 1e-5);
    EXPECT_TRUE(clipped);

    // A null pointer table counts as silence. The fall over 100 frames is 0.075, more than the
    // 0.01 there was, so the level stops at 0 instead of going negative.
    std::tie(level, clipped) = meter(0.01f, nullptr, 100, 1, 1000);
    EXPECT_EQ(level, 0.f);
    EXPECT_FALSE(clipped);
    std::tie(level, clipped) = meter(0.3f, silence.get(), 0, 1, 1000);
    EXPECT_EQ(level, 0.3f);
    // Without channels time still passes: 4 frames take 0.003 off the level.
    std::tie(level, clipped) = meter(0.3f, silence.get(), 4, 0, 1000);
    EXPECT_NEAR(level, 0.297f, 1e-6);
}

// The frame-by-frame recurrence the meter must reproduce bit for bit.
std::pair<float, bool> reference_meter(float level, const float* const* data, std::int64_t frames,
                                       int channels, int sample_rate)
{
    const float d = 0.75f / static_cast<float>(sample_rate);
    bool clipped = false;
    for (std::int64_t i = 0; i < frames; ++i) {
        // The fall comes before the frame's samples, so a peak shows at its full height in its own
        // frame. The argument order matters for NaN: std::max returns its first argument when the
        // comparison is false, so a NaN level stays NaN.
        level = std::max(level - d, 0.f);
        for (int c = 0; c < channels; ++c) {
            // Here the same rule drops NaN samples, since level comes first and is kept. An
            // infinite sample is taken, and no later step can bring the level down again.
            level = std::max(level, std::abs(data[c][i]));
            if (level > 1.0f)
                clipped = true;
        }
    }
    return {level, clipped};
}

TEST(meter, matches_the_frame_by_frame_recurrence_exactly)
{
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct signal
    {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything. Each
        // sample depends on frame and channel alone, so every block length sees the start of the
        // same signal.
        float (*sample)(std::int64_t i, int c);
    };
    const signal signals[] = {
        {"low tone",
         [](std::int64_t i, int c) {
             return 0.3f * std::sin(0.008f * static_cast<float>(i) + static_cast<float>(c));
         }},
        {"high tone",
         [](std::int64_t i, int c) {
             return (c ? 0.2f : 0.5f) * std::sin(0.9f * static_cast<float>(i));
         }},
        {"falling", [](std::int64_t i, int) { return 0.9f - 0.0007f * static_cast<float>(i); }},
        {"rising", [](std::int64_t i, int) { return 0.0001f * static_cast<float>(i); }},
        {"equal peaks", [](std::int64_t i, int) { return i % 7 == 0 ? 0.5f : 0.f; }},
        {"silence", [](std::int64_t, int) { return 0.f; }},
        {"tiny", [](std::int64_t i, int) { return 1e-6f * static_cast<float>(i % 5); }},
        {"clipping", [](std::int64_t i, int c) { return i == 700 && c == 1 ? -1.5f : 0.25f; }},
        {"nan and inf",
         [](std::int64_t i, int) {
             return i % 300 == 5 ? std::nanf("")
                                 : (i == 900 ? -std::numeric_limits<float>::infinity() : 0.1f);
         }},
        // Long decays between peaks, through many binades down to nothing.
        {"sparse peaks",
         [](std::int64_t i, int c) {
             return i % 333 == 17 ? (c ? -0.01f : 0.02f) * static_cast<float>(1 + i % 7) : 0.f;
         }},
        {"one peak", [](std::int64_t i, int) { return i == 3 ? 0.0123f : 0.f; }},
        {"noise",
         [](std::int64_t i, int c) {
             auto x = static_cast<std::uint32_t>(i * 2654435761u + static_cast<std::uint32_t>(c));
             x ^= x >> 13;
             x *= 0x5bd1e995u;
             x ^= x >> 15;
             return static_cast<float>(x % 20001) / 20000.0f - 0.5f;
         }},
        {"decaying tone",
         [](std::int64_t i, int c) {
             return 0.7f * std::exp(-0.002f * static_cast<float>(i)) *
                    std::sin(0.05f * static_cast<float>(i) + static_cast<float>(c));
         }},
    };
    for (const int rate : {44100, 8000, 48000, 96000, 192000})
    for (const auto& sig : signals)
        for (std::int64_t frames : {1, 3, 4, 255, 1024, 1500, 4096})
            for (float start : {0.f, 0.05f, 0.6f, 1.2f, 3e-7f, nan, inf}) {
                // Rebuilt for each combination, so the buffers are exactly as long as the block
                // being metered.
                channels ch{2, frames, 0.f};
                for (int c = 0; c < 2; ++c)
                    for (std::int64_t i = 0; i < frames; ++i)
                        ch.data[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
                            sig.sample(i, c);
                SCOPED_TRACE(::testing::Message() << sig.name << ", " << frames
                                                  << " frames at " << rate << " Hz, from "
                                                  << start);
                const auto want = reference_meter(start, ch.get(), frames, 2, rate);
                for (const auto& got : {meter(start, ch.get(), frames, 2, rate),
                                        detail::meter_baseline(start, ch.get(), frames, 2, rate)}) {
                    // Compares bits because a NaN start gives a NaN level, which would not equal
                    // itself as a float.
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.first),
                              std::bit_cast<std::uint32_t>(want.first));
                    EXPECT_EQ(got.second, want.second);
                }
            }
}

// A peak and then silence: the level decays through the binades below the
// peak, one step of 0.75 / rate each frame, which the meter takes many at a
// time; at any height and rate it ends where the steps one by one end.
TEST(meter, a_lone_peak_decays_as_frame_by_frame)
{
    std::uint32_t x = 12345;
    // Steps a 32-bit generator that wraps on overflow and scales its upper 24 bits to at least 0
    // and below 1. The fixed seed makes each run draw the same trials.
    auto next = [&] {
        x = x * 1664525u + 1013904223u;
        return static_cast<double>(x >> 8) / 16777216.0;
    };
    channels ch{2, 1024, 0.f};
    for (int trial = 0; trial < 3000; ++trial) {
        // The exponent runs from -7 to just under 0.3, so peaks range from 1e-7 to almost 2 and
        // some of them clip.
        const float peak = static_cast<float>(std::pow(10.0, -7.0 + 7.3 * next()));
        const int rate = 1000 + static_cast<int>(next() * 400000);
        const auto at = static_cast<std::size_t>(next() * 1024);
        // Both channels are wiped since the last trial may have left extra peaks in either one.
        std::fill(ch.data[0].begin(), ch.data[0].end(), 0.f);
        std::fill(ch.data[1].begin(), ch.data[1].end(), 0.f);
        ch.data[trial % 2][at] = trial % 3 ? peak : -peak;
        // Every other trial a few more peaks, lower and higher, before and
        // after: the ones that may win are found among them.
        if (trial % 2)
            for (int k = 0; k < 6; ++k)
                ch.data[k % 2][static_cast<std::size_t>(next() * 1024)] =
                    peak * static_cast<float>(0.5 + next());
        SCOPED_TRACE(::testing::Message() << peak << " at frame " << at << ", " << rate << " Hz");
        const auto want = reference_meter(0.f, ch.get(), 1024, 2, rate);
        for (const auto& got : {meter(0.f, ch.get(), 1024, 2, rate),
                                detail::meter_baseline(0.f, ch.get(), 1024, 2, rate)}) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.first),
                      std::bit_cast<std::uint32_t>(want.first));
            ASSERT_EQ(got.second, want.second);
        }
    }
}

} // namespace
} // namespace osr::audio

namespace osr::audio {
namespace {

// Samples that catch a changed order or a skipped step: signed zeros,
// subnormals, values whose sum rounds, the largest floats.
std::vector<float> awkward_samples(std::size_t n, unsigned seed)
{
    const float specials[] = {0.f,   -0.f, 1e-40f, -1e-40f,    1.f,   -1.f,
                              3e38f, 0.1f, 1e-8f,  0.3333333f, -0.7f, 2.5e-39f};
    std::vector<float> v(n);
    unsigned r = seed;
    for (std::size_t i = 0; i < n; ++i) {
        r = r * 1664525u + 1013904223u;
        // Every third sample is drawn from the special values. The others are 24-bit numbers
        // divided by 2^23, less 1, so they lie from -1 up to but not including 1.
        v[i] = i % 3 == 0 ? specials[(r >> 8) % std::size(specials)]
                          : static_cast<float>(r >> 8) / 8388608.f - 1.f;
    }
    return v;
}

TEST(mix_gain_pan, gives_the_bits_of_mix_gain_and_panning_in_turn)
{
    struct setting
    {
        float src_gain, gain, pan;
        int channels;
    };
    const setting settings[] = {
        {1.f, 1.f, 0.f, 2},  {0.8f, 1.f, 0.f, 2},    {1.f, 0.9f, -0.4f, 2}, {0.5f, 0.9f, 0.4f, 2},
        {1.f, 1.f, -1.f, 2}, {1.f, 1.f, 1.f, 2},     {2.f, 0.f, 0.2f, 2},   {0.7f, 0.9f, 0.4f, 1},
        {1.f, 1.f, 0.6f, 1}, {-1.f, -0.5f, 0.3f, 2},
    };
    // The range starts at frame 37 and ends by frame 640 of 700, which leaves frames on both sides
    // that must keep their old bits.
    constexpr std::int64_t frames = 700, offset = 37;
    // A whole number of vectors of every width, and one with a tail.
    for (const std::int64_t count : {600, 603})
        for (const auto& s : settings) {
            SCOPED_TRACE(::testing::Message() << count << ": " << s.src_gain << " " << s.gain << " "
                                              << s.pan << " " << s.channels);
            // src is read from frame 0, while scaled holds the same samples moved to the offset,
            // because the separate steps use one offset for source and destination. fused and
            // steps begin with equal contents.
            channels src{2, count}, fused{2, frames}, steps{2, frames}, scaled{2, frames, 0.f};
            for (int c = 0; c < 2; ++c) {
                // Filled in place: the channel pointers stay valid.
                const auto from = awkward_samples(count, 3 + c);
                const auto to = awkward_samples(frames, 11 + c);
                std::copy(from.begin(), from.end(), src.data[c].begin());
                std::copy(to.begin(), to.end(), fused.data[c].begin());
                std::copy(to.begin(), to.end(), steps.data[c].begin());
                // The reader's copy and gain, into a block of its own.
                for (std::int64_t j = 0; j < count; ++j)
                    scaled.data[c][offset + j] = src.data[c][j];
            }
            // The order is part of the result: source gain, sum, gain, pan. Each step rounds to
            // float, so swapping or joining two of them could change the last bits.
            gain(s.src_gain, scaled.get(), offset, count, s.channels);
            mix(scaled.get(), steps.get(), offset, count, s.channels);
            gain(s.gain, steps.get(), offset, count, s.channels);
            panning(s.pan, steps.get(), offset, count, s.channels);
            {
                realtime_scope rt;
                const float* from[2] = {src.ptrs[0], src.ptrs[1]};
                // Frame j of the source lands on frame offset + j of the destination; the offset
                // does not apply to the source.
                mix_gain_pan(from, s.src_gain, fused.get(), offset, count, s.channels, s.gain,
                             s.pan);
            }
            // Compares both channels over all 700 frames, so a write outside the range, or to
            // channel 1 in a one-channel setting, fails too.
            for (int c = 0; c < 2; ++c)
                for (std::int64_t j = 0; j < frames; ++j)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(fused.data[c][j]),
                              std::bit_cast<std::uint32_t>(steps.data[c][j]))
                        << "channel " << c << " frame " << j;
        }
}

// The pan law as written, one frame at a time.
void pan_reference(float pan, float& l, float& r)
{
    const double p = std::clamp(static_cast<double>(pan), -1.0, 1.0);
    const double pi = 3.141592653589793;
    // Copies both inputs first, because each branch overwrites one side before it computes the
    // other. The sums run in double and round to float once, at the cast.
    const double dl = l, dr = r;
    if (p <= 0) {
        // The angle goes from 0 at hard left, where the right side moves over whole, to half a pi
        // at the centre. There the cosine is about 6e-17, not 0, so a left sample of 0 beside a
        // right one of 1 becomes that tiny value.
        const double a = (p + 1) * pi * 0.5;
        l = static_cast<float>(dl + dr * std::cos(a));
        r = static_cast<float>(dr * std::sin(a));
    } else {
        const double a = p * pi * 0.5;
        r = static_cast<float>(dr + dl * std::sin(a));
        l = static_cast<float>(dl * std::cos(a));
    }
}

// Whatever vector width the processor gives the loops, they give the bits of
// the arithmetic done one sample at a time.
TEST(buffer_ops, vector_loops_give_the_bits_of_one_sample_at_a_time)
{
    constexpr std::int64_t frames = 700, offset = 37, count = 603;
    // Turns samples into integers so that 0 and -0 count as different and equal NaN patterns as
    // equal, the reverse of float comparison.
    auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> b;
        for (float x : v)
            b.push_back(std::bit_cast<std::uint32_t>(x));
        return b;
    };
    channels src{2, frames}, dst{2, frames};
    std::vector<std::vector<float>> expected(2);
    // Puts source, destination and expected values back to the same start. It has to run before
    // each case, as both the operation and the reference loop change their buffers in place.
    auto fill = [&] {
        for (int c = 0; c < 2; ++c) {
            const auto from = awkward_samples(frames, 5 + c);
            const auto to = awkward_samples(frames, 17 + c);
            std::copy(from.begin(), from.end(), src.data[c].begin());
            std::copy(to.begin(), to.end(), dst.data[c].begin());
            expected[c] = to;
        }
    };
    auto check = [&](const char* what) {
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(bits(dst.data[c]), bits(expected[c])) << what << ", channel " << c;
    };

    fill();
    // mix takes its source at the same frame as its destination, so both sides are indexed by j
    // from the offset on.
    for (int c = 0; c < 2; ++c)
        for (std::int64_t j = offset; j < offset + count; ++j)
            expected[c][j] = expected[c][j] + src.data[c][j];
    {
        realtime_scope rt;
        mix(src.get(), dst.get(), offset, count, 2);
    }
    check("mix");

    // One position on each side and the centre, so both branches of the pan law are used.
    for (const float pan : {-0.4f, 0.f, 0.7f}) {
        SCOPED_TRACE(pan);
        fill();
        for (std::int64_t j = offset; j < offset + count; ++j)
            pan_reference(pan, expected[0][j], expected[1][j]);
        {
            realtime_scope rt;
            panning(pan, dst.get(), offset, count, 2);
        }
        check("panning");

        fill();
        // Here the source is read from frame 0. Both channels must be summed and scaled before the
        // pan, since the pan needs the finished left and right values together.
        for (std::int64_t j = 0; j < count; ++j) {
            float v[2];
            for (int c = 0; c < 2; ++c)
                v[c] = (expected[c][offset + j] + src.data[c][j] * 0.8f) * 0.9f;
            pan_reference(pan, v[0], v[1]);
            for (int c = 0; c < 2; ++c)
                expected[c][offset + j] = v[c];
        }
        {
            realtime_scope rt;
            const float* from[2] = {src.ptrs[0], src.ptrs[1]};
            mix_gain_pan(from, 0.8f, dst.get(), offset, count, 2, 0.9f, pan);
        }
        check("mix_gain_pan");
    }

    fill();
    std::vector<float> interleaved(2 * count), reference(2 * count);
    // Frame j goes to places 2j and 2j + 1, so the last of the 603 frames fills 1204 and 1205, the
    // end of the array.
    for (std::int64_t j = 0; j < count; ++j)
        for (int c = 0; c < 2; ++c)
            reference[static_cast<std::size_t>(2 * j + c)] = src.data[c][j];
    {
        realtime_scope rt;
        interleave(src.get(), interleaved.data(), count, 2);
    }
    EXPECT_EQ(bits(interleaved), bits(reference));
}

} // namespace
} // namespace osr::audio

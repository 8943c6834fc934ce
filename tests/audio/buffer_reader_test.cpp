#include "osr/audio/buffer_reader.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/realtime_scope.hpp"

namespace osr::audio::processors {
namespace {

using test::realtime_scope;
using seconds = std::chrono::duration<double>;

stereo_buffer ramp_buffer(std::int64_t frames, int rate)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    std::iota(v.begin(), v.end(), 1.f);
    return make_mono_buffer(persist::array<float>(v.begin(), v.end()), rate);
}

stereo_buffer ones(std::int64_t frames, int rate)
{
    return make_mono_buffer(persist::array<float>(static_cast<std::size_t>(frames), 1.f), rate);
}

settings device(int rate, std::int64_t block, int channels = 2)
{
    settings s;
    s.sample_rate = rate;
    s.buffer_size = block;
    s.channels = channels;
    return s;
}

// A block of output channels and the context pointing at it.
struct block
{
    block(const settings& s, communicator* comm = nullptr)
        : data(static_cast<std::size_t>(s.channels),
               std::vector<float>(static_cast<std::size_t>(s.buffer_size), -9.f))
    {
        for (auto& d : data)
            ptrs.push_back(d.data());
        ctx.rt = communicator::rt_context{comm};
        ctx.sample_rate = s.sample_rate;
        ctx.channels = s.channels;
        ctx.frames = s.buffer_size;
        ctx.output = ptrs.data();
    }
    void fill(float x)
    {
        for (auto& d : data)
            std::fill(d.begin(), d.end(), x);
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    context ctx;
};

// A prepared reader whose start-up declick has run out.
struct reader_fixture : ::testing::Test
{
    void prepare(const settings& s)
    {
        out = std::make_unique<block>(s);
        reader.prepare(s);
        for (int i = 0; i < 8; ++i)
            reader.work(out->ctx, 0, s.buffer_size); // idle: only the declick moves
        out->fill(-9.f);
    }
    buffer_reader reader;
    std::unique_ptr<block> out;
};

TEST_F(reader_fixture, a_start_beyond_the_buffer_gives_an_idle_reader)
{
    prepare(device(1000, 64));
    reader.set(ramp_buffer(10, 1000), 20, 30, 1.f, seconds{0}, seconds{0}, 0);
    EXPECT_TRUE(reader.idle());
    EXPECT_EQ(reader.work(out->ctx, 0, 64), 0);
    EXPECT_EQ(out->data[0][0], -9.f);
}

TEST_F(reader_fixture, an_end_beyond_the_buffer_plays_to_the_last_frame_and_goes_idle)
{
    prepare(device(1000, 64));
    reader.set(ramp_buffer(10, 1000), 2, 1000, 1.f, seconds{0}, seconds{0}, 0);
    EXPECT_EQ(reader.work(out->ctx, 4, 20), 8);
    EXPECT_TRUE(reader.idle());
    EXPECT_EQ(out->data[0][4], 3.f);
    EXPECT_EQ(out->data[1][11], 10.f);
    EXPECT_EQ(out->data[0][12], -9.f);
    EXPECT_EQ(out->data[0][3], -9.f);
}

TEST_F(reader_fixture, a_negative_start_is_read_from_the_first_frame)
{
    prepare(device(1000, 64));
    reader.set(ramp_buffer(10, 1000), -5, 3, 1.f, seconds{0}, seconds{0}, 0);
    EXPECT_EQ(reader.work(out->ctx, 0, 64), 3);
    EXPECT_EQ(out->data[0][0], 1.f);
}

TEST_F(reader_fixture, a_delay_is_counted_down_across_blocks)
{
    prepare(device(1000, 64));
    reader.set(ramp_buffer(1000, 1000), 0, 1000, 1.f, seconds{0}, seconds{0}, 100);
    EXPECT_EQ(reader.work(out->ctx, 0, 64), 0);
    EXPECT_EQ(reader.delay(), 36);
    EXPECT_EQ(reader.work(out->ctx, 0, 64), 64); // 36 frames of delay and 28 written
    EXPECT_EQ(out->data[0][35], -9.f);
    EXPECT_EQ(out->data[0][36], 1.f);
    EXPECT_EQ(out->data[0][63], 28.f);
}

TEST_F(reader_fixture, a_late_start_skips_frames_and_advances_the_fades)
{
    prepare(device(44100, 64));
    reader.set(ones(44100, 44100), 0, 44100, 1.f, seconds{1}, seconds{1}, -441);
    EXPECT_EQ(reader.cursor(), 441);
    reader.work(out->ctx, 0, 1);
    // fade in at 441 / 44100, fade out at (44100 - 441) / 44100
    EXPECT_NEAR(out->data[0][0], 0.01 * 0.99, 1e-6);
}

TEST_F(reader_fixture, a_fade_out_ends_at_zero_on_the_last_frame)
{
    prepare(device(1000, 1000, 1));
    reader.set(ones(1000, 1000), 0, 1000, 1.f, seconds{0}, seconds{0.5}, 0);
    reader.work(out->ctx, 0, 1000);
    auto& y = out->data[0];
    EXPECT_EQ(y[0], 1.f);
    EXPECT_EQ(y[500], 1.f);
    EXPECT_NEAR(y[750], 0.5f, 1e-6);
    EXPECT_NEAR(y[999], 0.002f, 1e-6);
    for (int i = 501; i < 1000; ++i)
        ASSERT_LT(y[static_cast<std::size_t>(i)], y[static_cast<std::size_t>(i - 1)]);

    // The same play in blocks of 40: blocks without a fade take a shorter
    // path, and the result is the same.
    buffer_reader blocks;
    blocks.prepare(device(1000, 1000, 1));
    block small{device(1000, 1000, 1)};
    blocks.work(small.ctx, 0, 1000);
    blocks.set(ones(1000, 1000), 0, 1000, 0.5f, seconds{0}, seconds{0.5}, 0);
    for (std::int64_t at = 0; at < 1000; at += 40)
        blocks.work(small.ctx, at, 40);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_NEAR(small.data[0][i], 0.5f * y[i], 1e-6) << i;
}

TEST_F(reader_fixture, a_soft_reset_ends_the_play_after_the_declick)
{
    prepare(device(44100, 512));
    reader.set(ones(44100, 44100), 0, 44100, 1.f, seconds{0}, seconds{0}, 0);
    reader.work(out->ctx, 0, 100);
    reader.soft_reset();
    EXPECT_EQ(reader.end() - reader.cursor(), 176);
    reader.work(out->ctx, 0, 50);
    auto end = reader.end();
    reader.soft_reset(); // already fading: nothing changes
    EXPECT_EQ(reader.end(), end);
    out->fill(-9.f);
    EXPECT_EQ(reader.work(out->ctx, 0, 512), 126);
    EXPECT_TRUE(reader.idle());
    EXPECT_NEAR(out->data[0][0], 1.f - 50 / 176.f, 1e-6);
    EXPECT_NEAR(out->data[0][125], 1.f / 176.f, 1e-5);
}

// A play that takes over from one fading out rises as that one falls: at
// equal levels the two sum to one play's level over what is left of the
// fade, wherever the fade stood and whether the new play waits first.
TEST(buffer_reader, a_play_that_rises_from_a_fade_out_sums_with_it_to_one)
{
    const auto s = device(44100, 512); // a declick of 176 frames
    for (const std::int64_t fallen : {0, 1, 50, 175, 176})
        for (const std::int64_t wait : {0, 30}) {
            SCOPED_TRACE(std::to_string(fallen) + " frames fallen, " + std::to_string(wait) +
                         " frames of delay");
            buffer_reader old, rising;
            old.prepare(s);
            rising.prepare(s);
            block out{s};
            for (int i = 0; i < 4; ++i) {
                old.work(out.ctx, 0, 512);
                rising.work(out.ctx, 0, 512); // past the stream's start
            }
            old.set(ones(44100, 44100), 0, 44100, 1.f, seconds{0}, seconds{0}, 0);
            old.work(out.ctx, 0, 64);
            old.soft_reset();
            if (fallen > 0)
                old.work(out.ctx, 0, fallen);
            EXPECT_EQ(old.declick_position(), fallen);
            rising.set(ones(44100, 44100), 0, 44100, 1.f, seconds{0}, seconds{0}, wait);
            rising.rise_from(old.declick_position());
            block a{s}, b{s};
            a.fill(0.f);
            b.fill(0.f);
            old.work(a.ctx, 0, 512);
            rising.work(b.ctx, 0, 512);
            for (std::int64_t i = wait; i < 512; ++i) {
                const auto k = static_cast<std::size_t>(i);
                ASSERT_LE(a.data[0][k] + b.data[0][k], 1.f) << i;
                ASSERT_NEAR(a.data[0][k] + b.data[0][k], 1.f, 1e-6) << i;
            }
        }
    // A ramp already lower stays: a play near the stream's start.
    buffer_reader fresh;
    fresh.prepare(s);
    fresh.set(ones(100, 44100), 0, 100, 1.f, seconds{0}, seconds{0}, 0);
    fresh.rise_from(100);
    EXPECT_EQ(fresh.declick_position(), 0);
}

// A fade's factor is a function of the source frame's place in the span:
// gain x (frame x the fade-in's step) x ((span - frame) x the fade-out's
// step), each clamped to [0, 1]. However the reads are cut, every sample is
// that product, to the bit, also after a late start and with conversion.
TEST(buffer_reader, fades_are_the_same_bits_however_the_reads_are_cut)
{
    constexpr int rate = 1000;
    constexpr std::int64_t span = 900;
    const auto source = ramp_buffer(1000, rate);
    const float gain = 0.8f;
    const double in = 0.3, out = 0.25;
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{-37}}) {
        SCOPED_TRACE(offset);
        const auto cut = [&](std::vector<std::int64_t> pieces, int device_rate) {
            auto s = device(device_rate, 1024, 1);
            block b{s};
            buffer_reader r;
            r.prepare(s);
            r.work(b.ctx, 0, 1024); // past the declick
            r.set(source, 50, 50 + span, gain, seconds{in}, seconds{out}, offset);
            std::vector<float> y;
            for (std::size_t k = 0; !r.idle(); ++k) {
                const auto n = pieces[k % pieces.size()];
                b.fill(0.f);
                const auto p = r.work(b.ctx, 0, n);
                y.insert(y.end(), b.data[0].begin(), b.data[0].begin() + p.value);
            }
            return y;
        };
        const auto whole = cut({1024}, rate);
        ASSERT_EQ(whole.size(), static_cast<std::size_t>(span + offset));
        for (std::size_t i = 0; i < whole.size(); ++i) {
            const auto j = static_cast<std::int64_t>(i) - offset;
            const double factor = gain * std::clamp(j * (1.0 / (rate * in)), 0.0, 1.0) *
                                  std::clamp((span - j) * (1.0 / (rate * out)), 0.0, 1.0);
            ASSERT_EQ(whole[i], static_cast<float>(static_cast<float>(50 + j + 1) * factor)) << i;
        }
        for (const auto& pieces : {std::vector<std::int64_t>{1}, std::vector<std::int64_t>{7, 64, 3},
                                   std::vector<std::int64_t>{299, 1}})
            EXPECT_TRUE(cut(pieces, rate) == whole);
        const auto converted = cut({1024}, 1200);
        EXPECT_TRUE(cut({13, 500, 1}, 1200) == converted);
    }
}

// With conversion, a play of a set length gives exactly that many frames:
// the converter reads on past the span's end to fill them, and stops there.
TEST(buffer_reader, a_converted_play_of_a_set_length_ends_on_its_last_frame)
{
    for (const int device_rate : {48000, 44100, 96000}) {
        SCOPED_TRACE(device_rate);
        auto s = device(device_rate, 512, 2);
        block b{s};
        buffer_reader r;
        r.prepare(s);
        const auto source = ones(4 * 44100, 48000 == device_rate ? 44100 : 48000);
        const std::int64_t length = 12345;
        const double ratio = static_cast<double>(device_rate) / source.sample_rate();
        const auto end = static_cast<std::int64_t>(std::llround(length / ratio));
        for (const std::int64_t delay : {std::int64_t{0}, std::int64_t{100}, std::int64_t{-100}}) {
            SCOPED_TRACE(delay);
            r.set(source, 0, end, 1.f, seconds{0}, seconds{0}, delay, length);
            // What work() returns counts the delay too.
            std::int64_t produced = -std::max<std::int64_t>(delay, 0);
            for (int k = 0; k < 100 && !r.idle(); ++k)
                produced += r.work(b.ctx, 0, 512).value;
            EXPECT_TRUE(r.idle());
            EXPECT_EQ(produced, length + std::min<std::int64_t>(delay, 0));
        }
    }
}

// The declick belongs to the frames since the stream opened, not to the
// calls: a play that starts inside a call fades from its own first frame.
TEST(buffer_reader, the_declick_of_a_delayed_play_counts_from_its_first_frame)
{
    auto s = device(1000, 8, 1); // a declick of 4 frames
    const auto played = [&](std::vector<std::int64_t> pieces) {
        block out{s};
        buffer_reader reader;
        reader.prepare(s);
        reader.set(ones(100, 1000), 0, 100, 1.f, seconds{0}, seconds{0}, 2);
        std::vector<float> y;
        for (const auto n : pieces) {
            out.fill(0.f);
            reader.work(out.ctx, 0, n);
            y.insert(y.end(), out.data[0].begin(), out.data[0].begin() + n);
        }
        return y;
    };
    const auto whole = played({8});
    EXPECT_EQ(whole, (std::vector<float>{0.f, 0.f, 0.5f, 0.75f, 1.f, 1.f, 1.f, 1.f}));
    EXPECT_EQ(played({2, 6}), whole);
    EXPECT_EQ(played({1, 2, 5}), whole);
}

// take_plain hands over exactly the stretches work() would copy and scale,
// moving on as work() does; anything else it leaves to work(), untouched.
TEST(buffer_reader, a_plain_stretch_is_what_work_would_write)
{
    struct play
    {
        const char* name;
        int buffer_rate;
        double fade_in, fade_out;
        std::int64_t delay;
        bool soft_reset;
        bool plain; // the first block is a plain stretch
    };
    const play plays[] = {
        {"plain", 1000, 0, 0, 0, false, true},
        {"fade_in", 1000, 0.5, 0, 0, false, false},
        {"fade_out_later", 1000, 0, 0.1, 0, false, true},
        {"delayed", 1000, 0, 0, 10, false, false},
        {"resampled", 2000, 0, 0, 0, false, false},
        {"declicking", 1000, 0, 0, 0, true, false},
    };
    for (const auto& p : plays) {
        SCOPED_TRACE(p.name);
        const auto s = device(1000, 64);
        buffer_reader by_work, by_take;
        block a{s}, b{s};
        for (auto* r : {&by_work, &by_take}) {
            r->prepare(s);
            for (int i = 0; i < 8; ++i)
                r->work(a.ctx, 0, 64); // idle: only the declick moves
            r->set(ramp_buffer(900, p.buffer_rate), 0, 900, 0.75f, seconds{p.fade_in},
                   seconds{p.fade_out}, p.delay);
            if (p.soft_reset) {
                r->work(a.ctx, 0, 64);
                r->soft_reset();
            }
        }
        a.fill(-9.f);
        const auto m = by_work.work(a.ctx, 0, 64);
        const auto stretch = by_take.take_plain(b.ctx.rt, 64);
        if (!p.plain) {
            EXPECT_EQ(stretch.frames, 0);
            by_take.work(b.ctx, 0, 64);
        } else {
            ASSERT_EQ(stretch.frames, m);
            for (std::int64_t j = 0; j < m.value; ++j) {
                ASSERT_EQ(a.data[0][static_cast<std::size_t>(j)], stretch.left[j] * stretch.gain);
                ASSERT_EQ(a.data[1][static_cast<std::size_t>(j)], stretch.right[j] * stretch.gain);
            }
        }
        EXPECT_EQ(by_take.cursor(), by_work.cursor());
        EXPECT_EQ(by_take.idle(), by_work.idle());
        // From here on both write the same samples.
        for (int k = 0; k < 20; ++k) {
            a.fill(-9.f);
            b.fill(-9.f);
            ASSERT_EQ(by_work.work(a.ctx, 0, 64), by_take.work(b.ctx, 0, 64)) << k;
            ASSERT_EQ(a.data, b.data) << k;
        }
    }
}

// The last stretch of a play ends with it.
TEST(buffer_reader, a_plain_stretch_stops_at_the_end_of_the_play)
{
    const auto s = device(1000, 64);
    buffer_reader r;
    block out{s};
    r.prepare(s);
    for (int i = 0; i < 8; ++i)
        r.work(out.ctx, 0, 64);
    r.set(ramp_buffer(100, 1000), 0, 100, 1.f, seconds{0}, seconds{0}, 0);
    EXPECT_EQ(r.take_plain(out.ctx.rt, 64).frames, 64);
    EXPECT_FALSE(r.idle());
    const auto last = r.take_plain(out.ctx.rt, 64);
    EXPECT_EQ(last.frames, 36);
    EXPECT_EQ(last.left[35], 100.f);
    EXPECT_TRUE(r.idle());
    EXPECT_EQ(r.take_plain(out.ctx.rt, 64).frames, 0);
}

TEST(buffer_reader, the_first_plays_after_prepare_are_declicked)
{
    auto s = device(1000, 8, 1);
    block out{s};
    buffer_reader reader;
    reader.prepare(s); // declick of 4 frames
    reader.set(ones(100, 1000), 0, 100, 1.f, seconds{0}, seconds{0}, 0);
    reader.work(out.ctx, 0, 8);
    EXPECT_EQ(out.data[0][0], 0.f);
    EXPECT_EQ(out.data[0][2], 0.5f);
    EXPECT_EQ(out.data[0][4], 1.f);
}

// A replaced buffer of which the reader held the last reference is not freed
// on the audio thread: work() hands it to the async context.
TEST(buffer_reader, a_replaced_buffer_is_released_on_the_async_side)
{
    communicator comm;
    auto s = device(1000, 64);
    block out{s, &comm};
    buffer_reader reader;
    reader.prepare(s);
    reader.set(ones(1000, 1000), 0, 1000, 1.f, seconds{0}, seconds{0}, 0);
    auto next = ones(1000, 1000);
    const float* first = reader.buffer().left.samples.data();
    {
        realtime_scope rt;
        reader.work(out.ctx, 0, 64);
        reader.set(next, 0, 1000, 1.f, seconds{0}, seconds{0}, 0);
        reader.work(out.ctx, 0, 64);
        comm.process_rt();
    }
    EXPECT_NE(reader.buffer().left.samples.data(), first);
    comm.process_async(); // frees it here
}

TEST(multi_buffer_reader, overlapping_plays_are_mixed_and_a_full_pool_drops_the_play)
{
    test::log_capture log;
    communicator comm;
    auto s = device(1000, 64);
    block out{s, &comm};
    multi_buffer_reader<2> pool;
    pool.prepare(s);
    auto a = ones(1000, 1000);
    auto before = rt_warning_count(rt_warning::full_multi_buffer_reader);
    {
        realtime_scope rt;
        pool.work(out.ctx, 0, 64); // let the declick run out
        pool.set(a, 0, 1000, 0.25f, seconds{0}, seconds{0}, 0);
        pool.set(a, 0, 10, 0.5f, seconds{0}, seconds{0}, 4);
        pool.set(a, 0, 1000, 1.f, seconds{0}, seconds{0}, 0);
        out.fill(0.f);
        pool.work(out.ctx, 0, 64);
    }
    EXPECT_EQ(rt_warning_count(rt_warning::full_multi_buffer_reader), before + 1);
    EXPECT_FALSE(log.contains("full multi_buffer_reader!"));
    comm.process_async();
    EXPECT_TRUE(log.contains("warning full multi_buffer_reader!"));
    EXPECT_EQ(out.data[0][0], 0.25f);
    EXPECT_EQ(out.data[0][4], 0.75f);
    EXPECT_EQ(out.data[1][13], 0.75f);
    EXPECT_EQ(out.data[1][14], 0.25f);
    EXPECT_TRUE(pool[1].idle()); // reached its end within the block
}

// Signal to noise of a 1 kHz sine read from 44.1 kHz at 48 kHz, against the
// ideal sine at 48 kHz.
double resampled_snr_db(resampling_type quality)
{
    constexpr int in_rate = 44100;
    constexpr int out_rate = 48000;
    constexpr double f = 1000;
    constexpr double pi = 3.141592653589793;
    std::vector<float> sine(in_rate);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(0.5 * std::sin(2 * pi * f * static_cast<double>(i) / in_rate));
    auto b = make_mono_buffer(persist::array<float>(sine.begin(), sine.end()), in_rate);

    auto s = device(out_rate, 512);
    s.resampling = quality;
    block out{s};
    buffer_reader reader;
    reader.prepare(s);
    reader.set(b, 0, b.frames(), 1.f, seconds{0}, seconds{0}, 0);
    std::vector<float> y;
    while (!reader.idle()) {
        auto n = reader.work(out.ctx, 0, 512);
        y.insert(y.end(), out.data[0].begin(), out.data[0].begin() + n.value);
        EXPECT_EQ(out.data[0], out.data[1]);
    }
    EXPECT_NEAR(static_cast<double>(y.size()), out_rate, 64);
    // Away from the edges of the signal.
    double signal = 0, noise = 0;
    for (std::size_t i = 2000; i + 2000 < y.size(); ++i) {
        double ideal = 0.5 * std::sin(2 * pi * f * static_cast<double>(i) / out_rate);
        signal += ideal * ideal;
        noise += (y[i] - ideal) * (y[i] - ideal);
    }
    return 10 * std::log10(signal / noise);
}

TEST(buffer_reader, resampling_44100_to_48000_is_clean_at_every_quality)
{
    auto best = resampled_snr_db(resampling_type::best);
    auto medium = resampled_snr_db(resampling_type::medium);
    auto fast = resampled_snr_db(resampling_type::fast);
    RecordProperty("snr_best_db", std::to_string(best));
    RecordProperty("snr_medium_db", std::to_string(medium));
    RecordProperty("snr_fast_db", std::to_string(fast));
    std::printf("snr best %.1f dB, medium %.1f dB, fast %.1f dB\n", best, medium, fast);
    // Measured: about 149, 142 and 108 dB.
    EXPECT_GT(best, 135);
    EXPECT_GT(medium, 130);
    EXPECT_GT(fast, 100);
    EXPECT_GE(best + 1, medium);
}

} // namespace
} // namespace osr::audio::processors

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/buffer_ops.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/playback/track_meter.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/store/constant.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

constexpr int rate = 44100;
constexpr std::int64_t block = 512;
constexpr float inf_f = std::numeric_limits<float>::infinity();
const float nan_f = std::nanf("");

audio::stereo_buffer audio_of(std::vector<float> v)
{
    return audio::make_mono_buffer(persist::array<float>(v.begin(), v.end()), rate);
}

// One track playing one region from the start, read as a host reads the
// meters: after every step.
struct metered_player
{
    rig r;
    std::unique_ptr<standalone_arrangement_player> player;

    metered_player(int channels, audio::stereo_buffer audio,
                   persist::flex_vector<int> outputs = {0, 1})
        : r{test_settings(channels, block, rate)}
    {
        piece p;
        const double seconds = static_cast<double>(audio.frames().value) / rate;
        p.section(1, 8.0, {{1, {make_region(1, 0.0, seconds)}}}).audio(1, std::move(audio));
        auto t = p.a.tracks[tid(1)];
        t.audio_outputs = outputs;
        p.a.tracks = p.a.tracks.insert(t);
        player = std::make_unique<standalone_arrangement_player>(
            r.engine, p.a, fixed_params(), sections({1}), p.cache, util::random_engine{1});
        player->play(false);
        r.start();
    }
    std::pair<float, bool> track() const { return player->track_meters.at(tid(1)).get(); }
    std::pair<float, bool> master() const { return player->master.level_sensor.get(); }
};

// A track whose left and right reach no output still meters them as two
// channels: nothing is added twice into one discarded buffer.
struct routing
{
    int channels;
    std::vector<int> outputs;

    persist::flex_vector<int> list() const
    {
        persist::flex_vector<int> out;
        for (int o : outputs)
            out = out.push_back(o);
        return out;
    }
    std::string name() const
    {
        std::string out = "{";
        for (std::size_t i = 0; i < outputs.size(); ++i)
            out += (i ? ", " : "") + std::to_string(outputs[i]);
        return out + "} on " + std::to_string(channels) + " channels";
    }
};

const std::vector<routing> routings{
    {2, {0, 1}}, {2, {1}}, {2, {0, 0}}, {2, {}}, {2, {2, 3}},
    {1, {0, 1}}, {1, {1}}, {1, {0, 0}}, {1, {}}, {1, {2, 3}},
};

TEST(track_meter, a_constant_region_reads_its_level_whatever_the_routing)
{
    for (const auto& c : routings) {
        SCOPED_TRACE(c.name());
        metered_player m{c.channels, ramp_audio(2 * rate, 0.6f, 0.0f, rate), c.list()};
        float highest = 0.0f;
        int clipped = 0, off = 0;
        for (std::int64_t done = 0; done < 2 * rate; done += block) {
            m.r.engine.step(block);
            highest = std::max(highest, m.track().first);
            clipped += m.track().second ? 1 : 0;
            // While the region plays, from its first block on.
            if (done < rate && m.track().first != 0.6f)
                ++off;
        }
        EXPECT_EQ(highest, 0.6f);
        EXPECT_EQ(off, 0);
        EXPECT_EQ(clipped, 0);
    }
}

// The monitored input at half gain: two unrouted channels gained once each.
TEST(track_meter, a_monitored_input_reads_its_level_whatever_the_routing)
{
    for (const auto& c : routings) {
        SCOPED_TRACE(c.name());
        rig r{test_settings(c.channels, block, rate)};
        model::track t;
        t.gain = 0.5f;
        t.audio_inputs = {0, 1};
        t.audio_outputs = c.list();
        store::state<model::track, store::automatic_tag> track{t};
        store::state<std::pair<float, bool>, store::automatic_tag> meter{{0.0f, false}};
        track_monitoring_processor mon{r.engine, track, store::constant{true},
                                       store::writer<std::pair<float, bool>>(meter)};
        r.io.input = [](int, std::int64_t) { return 0.6f; };
        r.start();
        int off = 0, clipped = 0;
        for (int k = 0; k < 8; ++k) {
            r.engine.step(block);
            off += meter.get().first != 0.3f ? 1 : 0;
            clipped += meter.get().second ? 1 : 0;
        }
        EXPECT_EQ(off, 0);
        EXPECT_EQ(clipped, 0);
    }
}

// One sample of 1.01 in the region's first block: the level stays above 1.0
// into the second block. A host sees the clip after the step that held it,
// however many blocks that step rendered, and the same level.
TEST(track_meter, a_clip_shows_after_the_step_that_held_it_whatever_its_length)
{
    constexpr std::int64_t length = 16 * block;
    std::vector<float> samples(length, 0.25f);
    samples[300] = 1.01f;
    struct reading
    {
        std::vector<bool> track, master;
        std::pair<float, float> levels;
    };
    auto play = [&](std::int64_t step) {
        metered_player m{2, audio_of(samples)};
        reading out;
        for (std::int64_t done = 0; done < length; done += step) {
            m.r.engine.step(step);
            out.track.push_back(m.track().second);
            out.master.push_back(m.master().second);
        }
        out.levels = {m.track().first, m.master().first};
        return out;
    };
    const auto one = play(block);
    // Blocks 0 and 1 clip, none after.
    const std::vector<bool> first_two = [] {
        std::vector<bool> v(16, false);
        v[0] = v[1] = true;
        return v;
    }();
    EXPECT_EQ(one.track, first_two);
    EXPECT_EQ(one.master, first_two);
    for (const std::int64_t step : {4 * block, length}) {
        SCOPED_TRACE(step);
        const auto many = play(step);
        std::vector<bool> expected(static_cast<std::size_t>(length / step), false);
        expected[0] = true;
        EXPECT_EQ(many.track, expected);
        EXPECT_EQ(many.master, expected);
        EXPECT_EQ(many.levels, one.levels);
    }
}

// An infinite or NaN sample is silence to the track's meter, as it is to the
// master's: while the region plays the two read alike, and afterwards the
// track's meter falls as it would have with a silent sample there.
TEST(track_meter, a_non_finite_sample_reads_as_the_master_reads_it)
{
    auto run = [](float sample) {
        std::vector<float> samples(2 * block, 0.5f);
        samples[300] = sample;
        metered_player m{2, audio_of(samples)};
        std::vector<std::pair<float, bool>> seen;
        for (std::int64_t done = 0; done < 2 * rate; done += block) {
            m.r.engine.step(block);
            if (done < 2 * block) {
                EXPECT_EQ(m.track(), m.master()) << "at frame " << done;
            }
            seen.push_back(m.track());
        }
        return seen;
    };
    const auto silent = run(0.0f);
    EXPECT_EQ(silent.back().first, 0.0f);
    for (const float bad : {inf_f, -inf_f, nan_f}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(bad), silent);
    }
}

TEST(track_meter, a_non_finite_input_reads_as_silence)
{
    for (const float bad : {inf_f, -inf_f, nan_f}) {
        SCOPED_TRACE(bad);
        auto run = [](float sample) {
            rig r{test_settings(2, block, rate)};
            model::track t;
            t.audio_inputs = {0, 1};
            t.audio_outputs = {0, 1};
            store::state<model::track, store::automatic_tag> track{t};
            store::state<std::pair<float, bool>, store::automatic_tag> meter{{0.0f, false}};
            track_monitoring_processor mon{r.engine, track, store::constant{true},
                                           store::writer<std::pair<float, bool>>(meter)};
            r.io.input = [sample](int, std::int64_t i) {
                return i == 300 ? sample : i < 2 * block ? 1.25f : 0.0f;
            };
            r.start();
            std::vector<std::pair<float, bool>> seen;
            for (std::int64_t done = 0; done < 2 * rate; done += block) {
                r.engine.step(block);
                seen.push_back(meter.get());
            }
            return seen;
        };
        const auto readings = run(bad);
        EXPECT_EQ(readings, run(0.0f));
        EXPECT_EQ(readings.back().first, 0.0f);
    }
}

// The cleaned copy is made a chunk at a time: blocks around the chunk's
// length with the bad sample on either side of a chunk's edge read exactly
// as the plain meter reads the block with that sample silenced.
TEST(track_meter, a_non_finite_sample_reads_as_silence_across_the_clean_chunks)
{
    constexpr auto chunk = detail::clean_chunk;
    for (const std::int64_t frames : {chunk - 1, chunk, chunk + 1, 2 * chunk + 1}) {
        for (const std::int64_t at : {std::int64_t{0}, chunk - 1, chunk, frames - 1}) {
            if (at >= frames)
                continue;
            for (const float bad : {inf_f, -inf_f, nan_f}) {
                SCOPED_TRACE(::testing::Message() << frames << " frames, " << at << ", " << bad);
                std::vector<float> l(frames), r(frames);
                for (std::int64_t i = 0; i < frames; ++i) {
                    l[i] = 0.001f * static_cast<float>(i % 97);
                    r[i] = 0.0013f * static_cast<float>(i % 89);
                }
                r[frames - 1] = 1.25f; // a clip after the bad sample
                l[at] = bad;
                std::vector<float> cl = l;
                cl[at] = 0.0f;
                const float* dirty[2] = {l.data(), r.data()};
                const float* clean[2] = {cl.data(), r.data()};
                for (const int channels : {1, 2}) {
                    std::atomic<float> level{0.5f};
                    std::atomic<bool> clipped{false};
                    detail::meter_track(level, clipped, dirty, frames, channels, rate);
                    const auto want = audio::meter(0.5f, clean, frames, channels, rate);
                    EXPECT_EQ(level.load(), want.first) << channels;
                    EXPECT_EQ(clipped.load(), want.second) << channels;
                }
            }
        }
    }
}

} // namespace
} // namespace osr::playback

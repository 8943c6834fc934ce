#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/standalone_player.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/store/constant.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

constexpr int rate = 44100;
constexpr std::int64_t block = 512;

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

} // namespace
} // namespace osr::playback

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/buffer_ops.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/playback/track_meter.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/store/constant.hpp"
#include "tests/playback/fixture.hpp"
#include "tests/playback/recording_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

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

// --- the meter of a monitored track ------------------------------------------

using reading = std::pair<float, bool>;

// The live input of a track that is recorded into and heard: 0.6, with a
// spike of 1.5 every 10,000 frames.
float spiky_input(int, std::int64_t i)
{
    return i % 10000 == 5000 ? 1.5f : 0.6f;
}

constexpr int monitored_readings = 187;

// Where two series of readings part, for a short failure message.
std::string first_difference(const std::vector<std::pair<float, bool>>& got,
                             const std::vector<std::pair<float, bool>>& want)
{
    if (got.size() != want.size())
        return std::to_string(got.size()) + " readings, not " + std::to_string(want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k] != want[k])
            return "reading " + std::to_string(k) + ": (" + std::to_string(got[k].first) + ", " +
                   (got[k].second ? "true" : "false") + "), not (" + std::to_string(want[k].first) +
                   ", " + (want[k].second ? "true" : "false") + ")";
    return "";
}

// A host with `tracks` tracks, all of them selected, that records with input
// monitoring on from its first step and reads every track's meter after each
// step, with the playhead stopped (`playing` false) or playing a region of
// 0.9 on every track. Built anew each time, at new addresses: the engine
// calls its committers in an order that follows them. Its takes go to the
// temporary folder of a recordings_folder.
struct monitored_host : host_states
{
    rig r{test_settings(2, block, rate)};
    std::unique_ptr<arrangement_player> player;
    std::vector<char> ballast;

    static piece tracks_with_regions(int tracks, bool regions)
    {
        piece x{tracks};
        std::vector<std::pair<std::uint64_t, std::vector<model::region>>> lanes;
        for (int t = 1; regions && t <= tracks; ++t)
            lanes.push_back({static_cast<std::uint64_t>(t), {make_region(1, 0.0, 4.0)}});
        x.section(1, 16.0, lanes);
        if (regions)
            x.audio(1, ramp_audio(4 * rate, 0.9f, 0.0f, rate));
        return x;
    }

    monitored_host(int tracks, bool playing, std::size_t shift)
        : host_states{tracks_with_regions(tracks, playing)}, ballast(shift)
    {
        model::cursor c;
        for (int t = 1; t <= tracks; ++t)
            c.tracks = c.tracks.insert(tid(static_cast<std::uint64_t>(t)));
        selection.set(model::selection{c});
        arrangement_player::context_type ctx{
            [this](auto a) {
                if constexpr (std::is_same_v<decltype(a), model::timeline_state_action>)
                    timeline.set(model::update(timeline.get(), a, arrangement.get()));
            },
            loop};
        player = std::make_unique<arrangement_player>(r.engine, ctx, timeline, arrangement, params,
                                                      store::constant{p.cache}, selection,
                                                      store::constant{std::string{}}, rec);
        r.io.input = spiky_input;
        r.start();
        if (playing)
            player->play(false);
    }
    ~monitored_host() { player.reset(); }

    reading meter(int t) const
    {
        return player->track_meters.at(tid(static_cast<std::uint64_t>(t))).get();
    }
};

// TMPDIR, where takes without a document go, in a folder of the test's own
// for as long as it lives.
struct recordings_folder
{
    test::temp_dir tmp;
    testing::tmpdir_override tmpdir{tmp.path()};
};

// What a lone monitoring processor (one writer, nothing to compete with)
// reads of the same input, from the step after the one that turns it on, as
// the recorder's flag reaches the player's tracks a commit later.
std::vector<reading> lone_monitor_readings()
{
    rig r{test_settings(2, block, rate)};
    store::state<model::track, store::automatic_tag> track{model::track{}};
    store::state<bool, store::automatic_tag> monitored{false};
    store::state<reading, store::automatic_tag> meter{{0.0f, false}};
    track_monitoring_processor mon{r.engine, track, monitored, store::writer<reading>(meter)};
    r.io.input = spiky_input;
    r.start();
    r.engine.step(block);
    monitored.set(true);
    std::vector<reading> out;
    for (int k = 0; k < monitored_readings; ++k) {
        r.engine.step(block);
        out.push_back(meter.get());
    }
    return out;
}

// While a track monitors its input its meter shows that input after the
// track's gain and panning, with its clips, whatever the order in which the
// engine lets the track's two processors publish: with 1 to 16 tracks, in
// every construction, every track reads as a lone monitoring processor does.
TEST(monitored_meter, reads_the_input_in_every_construction)
{
    const auto expected = lone_monitor_readings();
    ASSERT_EQ(expected.size(), std::size_t{monitored_readings});
    float peak = 0.0f;
    int clips = 0;
    for (const auto& [level, clip] : expected) {
        peak = std::max(peak, level);
        clips += clip ? 1 : 0;
    }
    ASSERT_GT(peak, 1.0f);
    ASSERT_GT(clips, monitored_readings / 2);
    recordings_folder folder;
    // Kept alive, so that every construction finds its objects elsewhere.
    std::vector<std::unique_ptr<monitored_host>> hosts;
    for (const int tracks : {1, 2, 4, 16}) {
        for (std::size_t construction = 0; construction < 6; ++construction) {
            SCOPED_TRACE(::testing::Message()
                         << tracks << " tracks, construction " << construction);
            hosts.push_back(std::make_unique<monitored_host>(tracks, false, 64 * construction + 8));
            auto& h = *hosts.back();
            h.player->record(false);
            h.r.engine.step(block);
            std::vector<std::vector<reading>> seen(static_cast<std::size_t>(tracks));
            for (int k = 0; k < monitored_readings; ++k) {
                h.r.engine.step(block);
                for (int t = 1; t <= tracks; ++t)
                    seen[static_cast<std::size_t>(t - 1)].push_back(h.meter(t));
            }
            for (int t = 1; t <= tracks; ++t)
                EXPECT_EQ(first_difference(seen[static_cast<std::size_t>(t - 1)], expected), "")
                    << "track " << t;
        }
    }
}

// A track that plays regions and is then recorded into: its regions fade out
// and only the input leaves it, so its meter shows the input alone (not the
// louder regions, not their sum); once recording stops it shows the regions
// again.
TEST(monitored_meter, a_track_recorded_into_shows_its_input_not_its_regions)
{
    const auto expected = lone_monitor_readings();
    recordings_folder folder;
    std::vector<std::unique_ptr<monitored_host>> hosts;
    for (const int tracks : {1, 4}) {
        for (std::size_t construction = 0; construction < 4; ++construction) {
            SCOPED_TRACE(::testing::Message()
                         << tracks << " tracks, construction " << construction);
            hosts.push_back(std::make_unique<monitored_host>(tracks, true, 64 * construction + 8));
            auto& h = *hosts.back();
            h.r.engine.step(4 * block);
            for (int t = 1; t <= tracks; ++t)
                EXPECT_EQ(h.meter(t), (reading{0.9f, false})) << "track " << t;
            h.player->record(false);
            h.r.engine.step(block);
            // Monitored from the fifth block on, as the lone processor is
            // from the first: the same input, and no spike before either.
            int off = 0;
            for (int k = 1; k < 40; ++k) {
                h.r.engine.step(block);
                for (int t = 1; t <= tracks; ++t)
                    off += h.meter(t) != expected[static_cast<std::size_t>(k + 3)] ? 1 : 0;
            }
            EXPECT_EQ(off, 0);
            h.player->stop_recording();
            h.r.engine.step(4 * block);
            for (int t = 1; t <= tracks; ++t)
                EXPECT_EQ(h.meter(t).first, 0.9f) << "track " << t;
        }
    }
}


// A monitoring processor with no meter to write, given as a writer without a
// node or as no shared meter at all, refuses its commit as such a writer
// does: the engine logs the refusal and goes on with the others.
TEST(monitored_meter, no_meter_to_write_refuses_the_commit)
{
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "no shared meter" : "a writer without a node");
        rig r{test_settings(2, block, rate)};
        store::state<model::track, store::automatic_tag> track{model::track{}};
        auto mon = shared ? track_monitoring_processor{r.engine, track, store::constant{true},
                                                       std::shared_ptr<track_meter>{}}
                          : track_monitoring_processor{r.engine, track, store::constant{true},
                                                       store::writer<reading>{}};
        test::log_capture log;
        EXPECT_NO_THROW(r.engine.commit());
        EXPECT_EQ(log.count("a processor's commit failed: Accessing uninitialized writer"), 1u);
    }
}

} // namespace
} // namespace osr::playback

#include <algorithm>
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
#include "osr/playback/track_processor.hpp"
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
        player = make_player(r.engine);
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

// --- a monitored track's meter across takes ----------------------------------

// The meter's arithmetic written out plainly, frame by frame: a peak level
// that falls by 0.75 of full scale a second, and a clip whenever the level
// reached is above 1.0.
struct plain_meter
{
    float level = 0.0f;

    // Whether the frame clipped.
    bool frame(float left, float right)
    {
        const float fall = 0.75f / static_cast<float>(rate);
        bool clip = false;
        level = std::max(level - fall, 0.0f);
        for (const float x : {left, right}) {
            level = std::max(level, std::abs(x));
            clip = clip || level > 1.0f;
        }
        return clip;
    }
};

// Two takes on one track, with input monitoring switched off and on again
// during the first. The input is loud with spikes through the first take and
// silent from before the second.
struct two_takes
{
    static constexpr float gain = 0.8f;
    static constexpr std::int64_t quiet_from = rate * 5 / 4;

    enum class event { record, monitoring_off, monitoring_on, stop };
    struct planned
    {
        std::int64_t frame; // done at the first step boundary from here on
        event what;
    };
    static std::vector<planned> plan()
    {
        return {{0, event::record},
                {rate / 2, event::monitoring_off},
                {rate * 6 / 10, event::monitoring_on},
                {rate * 12 / 10, event::stop},
                {rate * 14 / 10, event::record}};
    }
    static constexpr std::int64_t length = rate * 35 / 10;

    static float input(int c, std::int64_t i) { return i >= quiet_from ? 0.0f : spiky_input(c, i); }

    static piece one_empty_track()
    {
        piece x{1};
        x.section(1, 16.0);
        auto t = x.a.tracks[tid(1)];
        t.gain = gain;
        x.a.tracks = x.a.tracks.insert(t);
        return x;
    }
};

// A host playing an empty track that it records into, reading the track's
// meter after each of its steps. It notes the frame from which the track is
// monitored as it sees it: input monitoring switched between two steps
// reaches the audio side at the next step's first frame; a take's start or
// end, which the recorder reports at the commit before the next step's first
// block, after that block.
struct two_takes_host : host_states
{
    rig r;
    std::unique_ptr<arrangement_player> player;
    // When recording and input monitoring change on the audio side.
    std::vector<std::pair<std::int64_t, bool>> recording_from, monitoring_from{{0, true}};

    explicit two_takes_host(std::int64_t buffer)
        : host_states{two_takes::one_empty_track()}, r{test_settings(2, buffer, rate)}
    {
        model::cursor c;
        c.tracks = c.tracks.insert(tid(1));
        selection.set(model::selection{c});
        player = make_player(r.engine);
        r.io.input = two_takes::input;
        r.start();
        player->play(false);
    }
    ~two_takes_host() { player.reset(); }

    reading meter_of_track() const { return player->track_meters.at(tid(1)).get(); }

    static bool at(const std::vector<std::pair<std::int64_t, bool>>& changes, std::int64_t frame)
    {
        bool v = false;
        for (const auto& [from, value] : changes)
            if (from <= frame)
                v = value;
        return v;
    }
    bool monitored_at(std::int64_t frame) const
    {
        return at(recording_from, frame) && at(monitoring_from, frame);
    }

    // Done at frame `now`, before a step whose first block is `block` long.
    void act(two_takes::event e, std::int64_t now, std::int64_t block)
    {
        auto monitoring = [&](bool on) {
            auto s = rec.get();
            s.input_monitoring_enabled = on;
            rec.set(s);
            monitoring_from.emplace_back(now, on);
        };
        switch (e) {
        case two_takes::event::record:
            player->record(false);
            recording_from.emplace_back(now + block, true);
            break;
        case two_takes::event::monitoring_off:
            monitoring(false);
            break;
        case two_takes::event::monitoring_on:
            monitoring(true);
            break;
        case two_takes::event::stop:
            player->stop_recording();
            recording_from.emplace_back(now + block, false);
            break;
        }
    }
};

struct step_schedule
{
    std::int64_t buffer;
    std::vector<std::int64_t> steps; // repeated
};

// Each time monitoring begins (a take's start, input monitoring switched on
// again) the meter shows the input from that frame on, with no level or clip
// left from the monitoring before: whatever the block size and the host's
// steps, every reading equals what the plain meter reads of the input after
// the track's gain, from the frame the track is monitored; while it is not,
// the meter shows the track's (silent) regions.
TEST(monitored_meter, starts_from_the_input_at_each_take_and_each_switch_on)
{
    recordings_folder folder;
    const std::vector<step_schedule> schedules{
        {512, {512}}, {256, {768}}, {480, {100, 700, 1500, 33}}, {1024, {4096, 1024}}, {64, {64}}};
    for (const auto& schedule : schedules) {
        SCOPED_TRACE(::testing::Message() << "blocks of " << schedule.buffer << ", steps of "
                                          << schedule.steps[0] << "…");
        two_takes_host h{schedule.buffer};
        plain_meter plain;
        bool was_monitored = false;
        std::vector<reading> got, want;
        std::vector<std::int64_t> take_starts;
        const auto plan = two_takes::plan();
        std::size_t next = 0;
        for (std::int64_t done = 0, k = 0; done < two_takes::length; ++k) {
            const auto n = schedule.steps[static_cast<std::size_t>(k) % schedule.steps.size()];
            for (; next < plan.size() && plan[next].frame <= done; ++next)
                h.act(plan[next].what, done, std::min(n, schedule.buffer));
            h.r.engine.step(n);
            bool clip = false;
            for (std::int64_t i = done; i < done + n; ++i) {
                const bool m = h.monitored_at(i);
                if (m && !was_monitored) {
                    plain = {};
                    take_starts.push_back(i);
                }
                was_monitored = m;
                if (m)
                    clip = plain.frame(two_takes::gain * two_takes::input(0, i),
                                       two_takes::gain * two_takes::input(1, i)) ||
                           clip;
            }
            done += n;
            want.push_back({was_monitored ? plain.level : 0.0f, clip});
            got.push_back(h.meter_of_track());
        }
        h.player->stop_recording();
        h.r.engine.step(schedule.buffer);
        // Monitoring began three times: the first take, the switch on, the
        // second take.
        ASSERT_EQ(take_starts.size(), 3u);
        EXPECT_EQ(first_difference(got, want), "");
        // The reading of the step in which `frame` lies.
        auto reading_at = [&](std::int64_t frame) {
            std::size_t k = 0;
            for (std::int64_t done = 0;; ++k) {
                done += schedule.steps[k % schedule.steps.size()];
                if (done > frame)
                    return k < got.size() ? got[k] : reading{-1.0f, true};
            }
        };
        // Switched on between two spikes: the loud input, no spike's level
        // and no clip from before the switch. The second take's first
        // reading is its own silent input's.
        EXPECT_EQ(reading_at(take_starts[1]), (reading{two_takes::gain * 0.6f, false}));
        EXPECT_EQ(reading_at(take_starts[2]), (reading{0.0f, false}));
        // The first take's spikes clipped.
        int clips = 0;
        for (const auto& [level, clip] : got)
            clips += clip ? 1 : 0;
        EXPECT_GT(clips, 0);
    }
}

// A monitoring processor with a meter of its own (a host that builds it
// alone) writes the meter only while it monitors: when monitoring begins
// again, on a silent input, the first value it writes is that input's, not
// the level it left with a clip when monitoring ended.
TEST(monitored_meter, a_lone_monitor_writes_nothing_from_before_when_monitoring_begins_again)
{
    rig r{test_settings(2, block, rate)};
    store::state<model::track, store::automatic_tag> track{model::track{}};
    store::state<bool, store::automatic_tag> monitored{true};
    store::state<reading, store::automatic_tag> meter{{0.0f, false}};
    track_monitoring_processor mon{r.engine, track, monitored, store::writer<reading>(meter)};
    std::vector<reading> written;
    const auto seen = meter.watch([&](const reading& v) { written.push_back(v); });
    bool quiet = false;
    r.io.input = [&](int c, std::int64_t i) { return quiet ? 0.0f : spiky_input(c, i); };
    r.start();
    r.render(6000); // past the spike at frame 5000
    ASSERT_GT(meter.get().first, 1.0f);
    monitored.set(false);
    r.render(4 * block);
    quiet = true;
    monitored.set(true);
    written.clear();
    r.engine.step(block);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), (reading{0.0f, false}));
    EXPECT_EQ(meter.get(), (reading{0.0f, false}));
}

// A real-time host commits every few blocks, so monitoring may end between
// two commits after a clip in its last blocks: the next commit reports that
// clip with the level of the track's regions, which the meter shows again,
// and none of it is left for the next time monitoring begins.
TEST(track_meter, a_clip_in_the_last_monitored_blocks_is_reported_when_monitoring_ends)
{
    rig r{test_settings(2, block, rate)};
    store::state<reading, store::automatic_tag> shown{{0.0f, false}};
    auto meter = std::make_shared<track_meter>(store::writer<reading>(shown));
    auto monitor = std::make_shared<track_monitoring_processor_state>();
    track_processor_state regions;
    const auto regions_seat = track_meter::seat_track(meter);
    const auto monitor_seat = track_meter::seat_monitor(meter, monitor);
    regions.level = 0.25f;
    monitor->level = 1.2f;
    monitor->clipped = true;
    monitor->monitoring = false;
    meter->publish(regions, r.engine);
    EXPECT_EQ(shown.get(), (reading{0.25f, true}));
    r.engine.commit(); // the host's next turn
    meter->publish(regions, r.engine);
    EXPECT_EQ(shown.get(), (reading{0.25f, false}));
    EXPECT_FALSE(monitor->clipped.load());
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

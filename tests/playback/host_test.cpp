#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/arrangement_player.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/store/constant.hpp"
#include "osr/store/event_loop.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

// An arrangement player over states the test owns, as a host would hold them.
struct host : ::testing::Test, host_states
{
    rig r;
    std::unique_ptr<arrangement_player> player;

    host() : host_states{three_tracks()} {}

    static piece three_tracks()
    {
        piece x{3};
        x.section(1, 8.0);
        return x;
    }

    void SetUp() override { player = make_player(r.engine); }

    void edit_tracks(auto f)
    {
        auto a = arrangement.get();
        a.tracks = f(a.tracks);
        arrangement.set(a);
    }
};

TEST_F(host, tracks_added_and_removed_create_and_destroy_their_processors)
{
    const auto sources = r.engine.sources().size();
    EXPECT_EQ(player->track_processor_count(), 3u);
    model::track t;
    t.id = tid(9);
    edit_tracks([&](auto tracks) { return tracks.insert(t); });
    EXPECT_EQ(player->track_processor_count(), 4u);
    EXPECT_EQ(player->monitoring_processor_count(), 4u);
    EXPECT_EQ(r.engine.sources().size(), sources + 2);

    edit_tracks([&](auto tracks) { return tracks.erase(tid(1)); });
    EXPECT_EQ(player->track_processor_count(), 3u);
    EXPECT_EQ(player->track_meters.size(), 4u); // the meter stays
    EXPECT_EQ(r.engine.sources().size(), sources);
}

TEST_F(host, renaming_a_track_or_muting_it_creates_nothing)
{
    const auto sources = r.engine.sources();
    edit_tracks([&](auto tracks) {
        auto t = tracks[tid(2)];
        t.name = "renamed";
        t.gain = 0.5f;
        return tracks.insert(t);
    });
    auto pp = params.get();
    pp.mute = pp.mute.insert(tid(1));
    pp.solo = pp.solo.insert(tid(2));
    params.set(pp);
    EXPECT_TRUE(r.engine.sources() == sources);
}

TEST_F(host, the_sources_and_effects_keep_their_order)
{
    // playhead, timeline, recorder, three pairs; master, equaliser, limiter
    ASSERT_EQ(r.engine.sources().size(), 9u);
    EXPECT_EQ(r.engine.sources()[0], player->playhead.state_object());
    EXPECT_EQ(r.engine.sources()[1], player->timeline.state_object());
    EXPECT_EQ(r.engine.effects()[0], player->master.state_object());
}

TEST_F(host, recording_into_a_track_silences_its_regions_and_monitors_its_input)
{
    // A fresh host with audio on track 1 and the cursor on it.
    player.reset();
    p = piece{2};
    p.section(1, 16.0, {{1, {make_region(1, 0.0, 8.0)}}}).audio(1, ramp_audio(8 * 48000, 0.25f));
    arrangement.set(p.a);
    timeline.set(model::initial_timeline(util::random_engine{1}, p.a, sections({1})));
    model::cursor c;
    c.tracks = c.tracks.insert(tid(1));
    selection.set(model::selection{c});
    SetUp();
    r.io.input = [](int, std::int64_t) { return 0.5f; };
    r.start();
    player->play(false);
    // The output through the master chain, near the end of what was rendered.
    auto last = [&] { return r.out(0)[r.out(0).size() - 100]; };
    r.render(48000);
    EXPECT_NEAR(last(), 0.25f, 0.02f);

    player->record(false);
    r.render(48000);
    // Monitored: the input instead of the track's regions.
    EXPECT_TRUE(player->recording.get());
    EXPECT_NEAR(last(), 0.5f, 0.04f);

    auto without = rec.get();
    without.input_monitoring_enabled = false;
    rec.set(without);
    r.render(48000);
    EXPECT_NEAR(last(), 0.0f, 1e-3f); // neither heard nor monitored

    player->stop();
    r.render(4096);
    EXPECT_FALSE(player->recording.get());
}

// A host that drives the engine through step() (its own audio callback, a
// preview, a test) reads the track meters as a real-time host does: track 1
// plays one second of 0.5 from the start, track 2 nothing.
struct metered_host : host
{
    void SetUp() override
    {
        p = piece{2};
        p.section(1, 8.0, {{1, {make_region(1, 0.0, 1.0)}}}).audio(1, ramp_audio(48000, 0.5f));
        arrangement.set(p.a);
        timeline.set(model::initial_timeline(util::random_engine{1}, p.a, sections({1})));
        host::SetUp();
        r.start();
        player->play(false);
    }
    std::pair<float, bool> meter(std::uint64_t track) const
    {
        return player->track_meters.at(tid(track)).get();
    }
};

TEST_F(metered_host, the_level_follows_the_track)
{
    r.render(4800);
    EXPECT_NEAR(meter(1).first, 0.5f, 1e-6f);
    EXPECT_FALSE(meter(1).second);
    EXPECT_EQ(meter(2).first, 0.0f);
}

TEST_F(metered_host, a_silent_block_lowers_the_level_by_its_fall)
{
    // Past the region's end by more than a block.
    r.render(48000 + 3 * 256);
    const float before = meter(1).first;
    ASSERT_GT(before, 0.4f);
    ASSERT_LT(before, 0.5f);
    r.render(256);
    EXPECT_NEAR(meter(1).first, before - 256 * 0.75f / 48000, 1e-6f);
}

TEST_F(metered_host, the_meter_keeps_the_level_before_a_mute_fade)
{
    r.render(4800);
    auto pp = params.get();
    pp.mute = pp.mute.insert(tid(1));
    params.set(pp);
    r.render(4800);
    EXPECT_NEAR(meter(1).first, 0.5f, 1e-6f);
    // Faded out of the mix, before the master chain's five milliseconds.
    EXPECT_NEAR(r.out(0)[r.out(0).size() - 300], 0.0f, 1e-6f);
}

TEST_F(metered_host, undoing_a_removal_writes_the_old_meter_entry)
{
    r.render(4800);
    const auto before = arrangement.get();
    edit_tracks([&](auto tracks) { return tracks.erase(tid(1)); });
    r.render(256);
    ASSERT_EQ(player->track_meters.count(tid(1)), 1u);
    std::vector<float> seen;
    auto watch = player->track_meters.at(tid(1)).watch(
        [&](const std::pair<float, bool>& v) { seen.push_back(v.first); });
    arrangement.set(before);
    r.render(4800);
    ASSERT_FALSE(seen.empty());
    EXPECT_NEAR(seen.back(), 0.5f, 1e-6f);
}

TEST(late_audio, a_region_whose_audio_arrives_late_joins_at_the_matching_offset)
{
    rig r{test_settings(2, 256, 48000)};
    piece p;
    p.section(1, 8.0, {{1, {make_region(1, 0.0, 3.0)}}});
    auto loading = p.cache;
    loading.entries = loading.entries.set(aid(1), {"", model::audio_data_loading{}});
    store::state<model::audio_cache, store::automatic_tag> cache{loading};
    auto loop = std::make_shared<store::manual_event_loop>();
    store::state<model::timeline_state, store::automatic_tag> timeline{
        model::initial_timeline(util::random_engine{1}, p.a, sections({1}))};
    arrangement_player player{r.engine,
                              arrangement_player::context_type{[](auto) {}, loop},
                              timeline,
                              store::constant{p.a},
                              store::constant{fixed_params()},
                              cache,
                              store::constant{model::selection{}},
                              store::constant{std::string{}},
                              store::constant{model::recording_settings{}}};
    player.play(false);
    r.start();
    r.render(48000);
    EXPECT_EQ(r.out(0)[40000], 0.0f);
    // The audio: frame i holds i / 2^20, so a sample tells its frame.
    auto loaded = p.cache;
    loaded.entries =
        loaded.entries.set(aid(1), {"", ramp_audio(3 * 48000, 0.0f, 1.0f / 1048576.0f)});
    cache.set(loaded);
    r.render(48000);
    const auto& out = r.out(0);
    const auto i = out.size() - 1;
    ASSERT_NE(out[i], 0.0f);
    // It plays at the position of the playhead, not from its start.
    const double frame = out[i] * 1048576.0;
    EXPECT_GT(frame, 1.5 * 48000);
    EXPECT_LT(frame, 2.0 * 48000);
}

// The audio side's requests when its queue towards the user side is full.
struct full_queue : ::testing::Test
{
    audio::communicator comm;
    std::shared_ptr<store::manual_event_loop> loop = std::make_shared<store::manual_event_loop>();
    int rechoices = 0;
    int expansions = 0;
    std::shared_ptr<timeline_processor_state> s;
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    // The processor's token: the state's requests are answered while it lives.
    std::shared_ptr<const bool> owner = std::make_shared<const bool>(true);

    full_queue()
    {
        s = std::make_shared<timeline_processor_state>(
            store::context<model::timeline_state_action>{[this](model::timeline_state_action a) {
                                                             if (a.index() == 1)
                                                                 ++rechoices;
                                                             if (a.index() == 0)
                                                                 ++expansions;
                                                         },
                                                         loop});
        s->params = params;
        s->owner = owner;
    }

    void fill()
    {
        struct ballast
        {
            std::array<char, 1024> bytes{};
            void operator()(audio::communicator::async_context) {}
        };
        while (comm.rt().send_async(ballast{}))
            ;
    }
    // What the audio side sent reaches the user side.
    void deliver()
    {
        comm.process_rt();
        comm.process_async();
        comm.process_user();
    }
};

TEST_F(full_queue, a_dropped_rechoice_is_sent_again)
{
    fill();
    auto [promise, future] = store::promise::with_loop(*loop);
    bool done = false;
    future.then([&] { done = true; });
    request_rechoose_timeline(s, comm.rt(), promise);
    EXPECT_TRUE(s->rechoose_retry);
    deliver(); // drains the ballast
    EXPECT_EQ(rechoices, 0);
    // The next block asks again.
    auto ph = std::make_shared<playhead_processor_state>();
    s->playhead = ph;
    audio::context ctx;
    ctx.rt = comm.rt();
    ctx.sample_rate = 48000;
    ctx.frames = 256;
    process(s, ctx);
    deliver();
    EXPECT_EQ(rechoices, 1);
    EXPECT_TRUE(done);
}

TEST_F(full_queue, a_dropped_expansion_does_not_block_the_next_one)
{
    fill();
    request_expand_timeline(s, comm.rt(), std::chrono::duration<double>{5.0}, 0.0);
    EXPECT_FALSE(s->expanding);
    deliver();
    request_expand_timeline(s, comm.rt(), std::chrono::duration<double>{5.0}, 0.0);
    EXPECT_TRUE(s->expanding);
    deliver();
    EXPECT_EQ(expansions, 1);
}

TEST(monitoring, inputs_route_to_outputs_at_the_track_gain)
{
    rig r{test_settings(2, 64, 48000)};
    model::track t;
    t.gain = 0.5f;
    t.audio_inputs = {0};
    t.audio_outputs = {0, 0};
    store::state<model::track, store::automatic_tag> track{t};
    store::state<std::pair<float, bool>, store::automatic_tag> meter{{0.0f, false}};
    track_monitoring_processor mon{r.engine, track, store::constant{true},
                                   store::writer<std::pair<float, bool>>(meter)};
    r.io.input = [](int c, std::int64_t) { return c == 0 ? 0.8f : 0.4f; };
    r.start();
    r.render(4096);
    // Input 0 to both sides, right folded into output 0: (0.4 + 0.4) / 2.
    // The master chain follows; compare the two outputs only loosely.
    EXPECT_GT(meter.get().first, 0.39f);
    EXPECT_LT(meter.get().first, 0.41f);
    EXPECT_FALSE(meter.get().second);
}

} // namespace
} // namespace osr::playback

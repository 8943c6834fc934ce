/*
 * Builds small arrangements, plays them through a standalone player on an offline engine and
 * checks what comes out, mostly sample by sample. A rig supplies the engine and records its
 * output, a piece supplies the arrangement and its audio, and the player is built over both.
 * Commands such as play() reach the audio side with the commit that opens the next render, so a
 * test gives a command, renders, then reads samples or published states. Region starts are in
 * beats and lengths in seconds; four beats last 2 s, so beat 2 falls on frame 48000. The later
 * tests look at processor counts, transport states and certainty choices instead of sound.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/standalone_player.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

constexpr int rate = 48000;

// The comparison with zero is exact, so even a very quiet sample counts as sound. The index
// returned counts from the start of v, not from the given offset, and -1 means that only zeros
// were found.
std::int64_t first_nonzero(const std::vector<float>& v, std::int64_t from = 0)
{
    for (auto i = static_cast<std::size_t>(from); i < v.size(); ++i)
        if (v[i] != 0.0f)
            return static_cast<std::int64_t>(i);
    return -1;
}

// The delay of the master chain, found with a region that starts after 1 s.
// (A region that starts with playback fades in over the reader's declick.)
std::int64_t chain_delay()
{
    rig r{test_settings(2, 256, rate)};
    piece p = bypassed(piece{});
    // Beat 2 is frame 48000, and the ramp opens at 0.25 instead of 0, so the region's first frame
    // is already nonzero. Sound first found at frame 48000 + d gives a delay of d.
    p.section(1, 4.0, {{1, {make_region(1, 2.0, 0.5)}}}).audio(1, ramp_audio(rate, 0.25f));
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    player.play(false);
    r.start();
    r.render(2 * rate);
    return first_nonzero(r.out(0)) - rate;
}

// What a host stepping an offline engine can rely on: a call on the player
// between steps sounds from the first block of the next step (the step
// commits first; no block is lost to the hand-over), and one step of any
// length renders what steps of one block render.
TEST(player_timing, a_play_between_steps_sounds_from_the_next_block)
{
    // Measured at 256 frames a block and applied to both sizes below, so the checks also need the
    // delay to be the same at 512.
    const std::int64_t delay = chain_delay();
    for (int block : {256, 512}) {
        rig r{test_settings(2, block, rate)};
        piece p = bypassed(piece{});
        p.section(1, 8.0, {{1, {make_region(1, 0.0, 4.0)}}}).audio(1, ramp_audio(4 * rate, 0.5f));
        standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                             sections({1}), p.cache, util::random_engine{1}};
        // Four blocks run with nothing playing, so play() arrives between two steps and not before
        // the first one. At 256 frames a block the hand-over is at frame 1024.
        r.start();
        r.render(4 * block);
        player.play(false);
        r.render(8 * block);
        // Frames from the step boundary to the first sound, less the chain's delay. A lost block
        // would show as a lead of at least 256, and complete silence as a negative lead, because
        // first_nonzero() then gives -1.
        const std::int64_t lead = first_nonzero(r.out(0)) - 4 * block - delay;
        EXPECT_GE(lead, 0) << block;
        EXPECT_LE(lead, 1) << block; // the first sample of the declick is 0
    }
}

TEST(player_timing, one_long_step_renders_what_steps_of_one_block_render)
{
    // Each run builds its own rig, piece and player from the same seed, so the length of the steps
    // is the one difference between them. The recording is returned by value because the rig goes
    // when the lambda ends.
    const auto rendered = [](bool one_step) {
        rig r{test_settings(2, 256, rate)};
        piece p = bypassed(piece{});
        p.section(1, 4.0, {{1, {make_region(1, 0.0, 2.0)}}}).audio(1, ramp_audio(2 * rate, 0.5f));
        // Five items of 2 s fill the 10 s rendered, so the single long step has to cross four item
        // boundaries on its own.
        standalone_arrangement_player player{r.engine,       p.a,
                                             fixed_params(), sections({1, 1, 1, 1, 1}),
                                             p.cache,        util::random_engine{1}};
        player.play(false);
        r.start();
        if (one_step)
            r.engine.step(10 * rate);
        else
            r.render(10 * rate);
        return r.io.recorded;
    };
    const auto whole = rendered(true);
    EXPECT_EQ(whole, rendered(false));
    // Stops the test on a short recording, since the next check indexes frame 408000 directly.
    ASSERT_EQ(whole[0].size(), 10u * rate);
    EXPECT_FLOAT_EQ(whole[0][8 * rate + rate / 2], 0.5f); // the fifth item still sounds
}

// Plays a piece through a bypassed master chain, so recorded samples can be compared with the
// source audio itself. The rig is declared before the player and so outlives it: the player takes
// its processors out of the engine while the engine still exists.
struct render : ::testing::Test
{
    rig r{test_settings(2, 256, rate)};
    std::unique_ptr<standalone_arrangement_player> player;
    std::int64_t delay = chain_delay();

    void play(piece p, std::initializer_list<std::uint64_t> ids, std::int64_t frames,
              model::playback_params params = fixed_params())
    {
        p = bypassed(std::move(p));
        player = std::make_unique<standalone_arrangement_player>(
            r.engine, p.a, params, sections(ids), p.cache, util::random_engine{1});
        // Play is asked for before the engine starts, so playback begins with the first rendered
        // frame and at() can read its frame argument as time on the timeline.
        player->play(false);
        r.start();
        r.render(frames);
    }
    // Takes a frame of the timeline and adds the chain's delay to find it in the recording. The
    // caller must have rendered more than frame + delay frames, as the index is not checked.
    float at(int c, std::int64_t frame) const
    {
        return r.out(c)[static_cast<std::size_t>(frame + delay)];
    }
};

TEST_F(render, a_region_sounds_from_its_start_for_its_length)
{
    piece p;
    // The audio lasts 2 s and the region 1 s, so the silence from frame 96000 on comes from the
    // region's length and not from the audio running out.
    p.section(1, 8.0, {{1, {make_region(1, 2.0, 1.0)}}})
        .audio(1, ramp_audio(2 * rate, 0.5f, 1e-6f));
    play(p, {1}, 3 * rate);
    EXPECT_EQ(at(0, rate - 1), 0.0f);
    // Full level on the very first frame: a region that starts after playback has begun gets no
    // fade-in.
    EXPECT_FLOAT_EQ(at(0, rate), 0.5f);
    EXPECT_FLOAT_EQ(at(1, rate + 100), 0.5f + 100.0f * 1e-6f);
    EXPECT_FLOAT_EQ(at(0, 2 * rate - 1), 0.5f + static_cast<float>(rate - 1) * 1e-6f);
    EXPECT_EQ(at(0, 2 * rate), 0.0f);
}

TEST_F(render, a_region_longer_than_its_section_plays_once_past_the_last_item)
{
    // One 4-beat item (2 s); the region starts at 0.5 s and rings on for
    // 3 s, past the item's end, while the playhead goes on past the timeline.
    const auto audio = ramp_audio(3 * rate, 0.1f, 1e-6f);
    piece p;
    p.section(1, 4.0, {{1, {make_region(1, 1.0, 3.0)}}}).audio(1, audio);
    play(p, {1}, 6 * rate);
    const auto& src = audio.left.samples;
    const std::int64_t s0 = rate / 2;
    // Every 97th frame is compared to keep the loop short. The stride misses the region's last
    // frame, so that one is checked separately below.
    for (std::int64_t i = 0; i < 3 * rate; i += 97)
        ASSERT_FLOAT_EQ(at(0, s0 + i), src[static_cast<std::size_t>(i)]) << "frame " << i;
    ASSERT_FLOAT_EQ(at(0, s0 + 3 * rate - 1), src[3 * rate - 1]);
    // The bound leaves out the last delay frames because at() adds the delay and would read past
    // the 6 s recorded.
    for (std::int64_t i = s0 + 3 * rate; i < 6 * rate - delay; ++i)
        ASSERT_EQ(at(0, i), 0.0f) << "frame " << i;
}

TEST_F(render, regions_with_spans_outside_their_audio_are_not_played)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The four regions start at 0, 1, 2 and 3 s, each with audio of its own, so whichever one
    // played would leave samples of its own in the 4 s rendered.
    auto before = make_region(1, 0.0, 1.0);
    // Half of this span lies inside the audio, yet the region is expected to be dropped whole, not
    // trimmed to the part that exists.
    before.buffer_start = -0.5;
    auto no_number = make_region(2, 2.0, 1.0);
    no_number.buffer_start = nan;
    auto endless = make_region(3, 4.0, 1.0);
    endless.duration_raw = std::numeric_limits<double>::infinity();
    auto past_end = make_region(4, 6.0, 1.0);
    past_end.buffer_start = 100.0; // beyond the audio: nothing to read
    piece p;
    p.section(1, 8.0, {{1, {before, no_number, endless, past_end}}})
        .audio(1, ramp_audio(rate, 0.3f))
        .audio(2, ramp_audio(rate, 0.3f))
        .audio(3, ramp_audio(rate, 0.3f))
        .audio(4, ramp_audio(rate, 0.3f));
    play(p, {1}, 4 * rate);
    EXPECT_EQ(first_nonzero(r.out(0)), -1);
}

TEST_F(render, a_muted_track_fades_out_and_a_soloed_one_plays)
{
    // The two tracks have different levels so that the output tells which one is heard: 0.25 for
    // the first, 0.5 for the second, 0.75 for both.
    piece p{2};
    p.section(1, 8.0, {{1, {make_region(1, 0.0, 4.0)}}, {2, {make_region(2, 0.0, 4.0)}}})
        .audio(1, ramp_audio(4 * rate, 0.25f))
        .audio(2, ramp_audio(4 * rate, 0.5f));
    auto params = fixed_params();
    // The set is persistent: insert() leaves it as it is and returns a new one, so the result has
    // to be assigned back.
    params.solo = params.solo.insert(tid(2));
    play(p, {1}, rate, params);
    // Read half a second in, when the first track's fade has ended.
    EXPECT_FLOAT_EQ(at(0, rate / 2), 0.5f);
}

TEST_F(render, the_track_outputs_route_and_fold)
{
    piece p;
    p.section(1, 8.0, {{1, {make_region(1, 0.0, 4.0)}}}).audio(1, ramp_audio(4 * rate, 0.5f));
    // A copy of the track. Changing it does nothing to the arrangement until insert() puts it back
    // in place of the entry with the same id.
    auto t = p.a.tracks[tid(1)];
    t.audio_outputs = {1};
    p.a.tracks = p.a.tracks.insert(t);
    play(p, {1}, rate);
    EXPECT_NEAR(at(0, rate / 2), 0.0f, 1e-6f);
    // Left and right both carry 0.5 here, and folded onto one output they still give 0.5, not
    // their sum of 1.0.
    EXPECT_FLOAT_EQ(at(1, rate / 2), 0.5f);
}

// A track on outputs {2, 3} of a 4-channel device sounds when the same track
// on {0, 1} does, through the whole master chain engaged or bypassed, and
// leaves it limited alike. The equaliser shapes the first two outputs only.
TEST(master_chain_outputs, every_output_sounds_at_once_and_under_the_ceiling)
{
    struct chain
    {
        const char* name;
        bool bypassed;
        std::vector<std::pair<model::device::eq_param_id, double>> eq;
    };
    using model::device::eq_param_id;
    // The order matters: the checks after the loop compare rows 1 and 2 by index. Row 1 bypasses
    // the equaliser alone, which leaves the limiter at work, and row 2 adds the equaliser to that.
    const chain chains[] = {
        {"bypassed", true, {}},
        {"limiter", false, {{eq_param_id::global_bypass, 1}}},
        {"equaliser_and_limiter",
         false,
         {{eq_param_id::bell_1_in, 1},
          {eq_param_id::bell_1_gain_db, 6},
          {eq_param_id::out_gain, -3}}},
    };
    std::vector<std::vector<std::vector<float>>> outputs;
    for (const auto& c : chains) {
        SCOPED_TRACE(c.name);
        rig r{test_settings(4, 256, rate)};
        piece p{2};
        // Both tracks play the same ramp at 1.8, well over the ceiling of 1.0, so the limiter has
        // to act on all four outputs.
        p.section(1, 4.0, {{1, {make_region(1, 2.0, 0.5)}}, {2, {make_region(2, 2.0, 0.5)}}})
            .audio(1, ramp_audio(rate, 1.8f))
            .audio(2, ramp_audio(rate, 1.8f));
        auto t = p.a.tracks[tid(2)];
        t.audio_outputs = {2, 3};
        p.a.tracks = p.a.tracks.insert(t);
        if (c.bypassed)
            p = bypassed(std::move(p));
        for (auto [id, v] : c.eq)
            p.a.master_chain.equaliser.values = p.a.master_chain.equaliser.values.set(id, v);
        standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                             sections({1}), p.cache, util::random_engine{1}};
        player.play(false);
        r.start();
        r.render(2 * rate);

        for (int ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE(ch);
            // The region starts at frame 48000 and the chain holds it back by 240 frames, 5 ms at
            // this rate. The figure must be the same for each row, engaged or bypassed.
            EXPECT_EQ(first_nonzero(r.out(ch)), rate + 240);
            float peak = 0;
            for (float v : r.out(ch))
                peak = std::max(peak, std::fabs(v));
            if (c.bypassed)
                EXPECT_FLOAT_EQ(peak, 1.8f);
            else
                EXPECT_LE(peak, 1.0f);
        }
        // The rows hold 0, 1 and 3 equaliser values, so this picks the two in which the equaliser
        // shapes nothing. There the second pair of outputs must equal the first sample for sample.
        if (c.eq.size() < 2) {
            EXPECT_EQ(r.out(2), r.out(0));
            EXPECT_EQ(r.out(3), r.out(1));
        }
        outputs.push_back(r.io.recorded);
    }
    // Past the first two the equaliser passes the mix unchanged.
    EXPECT_NE(outputs[2][0], outputs[1][0]);
    EXPECT_EQ(outputs[2][2], outputs[1][2]);
    EXPECT_EQ(outputs[2][3], outputs[1][3]);
}

TEST_F(render, the_same_seed_renders_the_same_samples)
{
    // Everything is built afresh in each call, so nothing but the seed can link two renders. The
    // regions have opposite signs and a 50 % chance in each of three items, so a different draw
    // would show in the samples.
    auto render_once = [](std::uint32_t seed) {
        rig r{test_settings(2, 256, rate)};
        piece p{2};
        auto a = make_region(1, 0.0, 1.0);
        a.probability = 50.0f;
        auto b = make_region(2, 2.0, 1.0);
        b.probability = 50.0f;
        p.section(1, 8.0, {{1, {a}}, {2, {b}}})
            .audio(1, ramp_audio(rate, 0.25f))
            .audio(2, ramp_audio(rate, -0.25f));
        standalone_arrangement_player player{
            r.engine, p.a, fixed_params(), sections({1, 1, 1}), p.cache, util::random_engine{seed}};
        player.play(false);
        r.start();
        r.render(12 * rate);
        return r.io.recorded;
    };
    EXPECT_EQ(render_once(5), render_once(5));
}

// Regions of one lane never overlap (each is cut at the next one's start), so
// eight readers are busy only with tails; the ninth play is refused.
TEST(multi_buffer_reader, a_ninth_play_finds_no_idle_reader)
{
    multi_buffer_reader readers;
    auto s = test_settings(2, 256, rate);
    // Each reader is prepared before the first play. No block is processed afterwards, so none of
    // the eight can finish and become idle before the ninth request.
    for (auto& r : readers.readers)
        r.prepare(s);
    const auto audio = ramp_audio(rate, 0.5f);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(readers.play(audio, 0, rate, 1.0f, {}, {}, 0));
    EXPECT_FALSE(readers.play(audio, 0, rate, 1.0f, {}, {}, 0));
}

TEST_F(render, a_region_not_in_the_choice_and_a_muted_region_are_passed_over)
{
    piece p;
    auto muted = make_region(1, 0.0, 2.0);
    muted.mute = true;
    auto unlikely = make_region(2, 0.0, 2.0);
    unlikely.probability = 0.0f;
    // The third region has a level of its own, 0.125 against 0.25, so the check at 1.5 s also
    // tells which region is sounding.
    p.section(1, 8.0, {{1, {muted, unlikely, make_region(3, 2.0, 1.0)}}})
        .audio(1, ramp_audio(2 * rate, 0.25f))
        .audio(2, ramp_audio(2 * rate, 0.25f))
        .audio(3, ramp_audio(rate, 0.125f));
    play(p, {1}, 2 * rate);
    EXPECT_EQ(at(0, rate / 2), 0.0f);
    EXPECT_FLOAT_EQ(at(0, rate + rate / 2), 0.125f);
}

TEST(track_sync, one_track_processor_and_one_monitoring_processor_per_track)
{
    rig r;
    piece p{3};
    p.section(1, 4.0);
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    // The counts are read straight after construction: the processors are registered by then,
    // without a commit or a step.
    EXPECT_EQ(player.track_processor_count(), 3u);
    EXPECT_EQ(player.monitoring_processor_count(), 3u);
    EXPECT_EQ(player.track_meters.size(), 3u);
    // playhead, timeline, recorder, then a pair per track; master, eq, limiter.
    EXPECT_EQ(r.engine.sources().size(), 3u + 2u * 3u);
    EXPECT_EQ(r.engine.effects().size(), 3u);
}

TEST(track_sync, destroying_the_player_unregisters_every_processor)
{
    rig r;
    piece p{2};
    p.section(1, 4.0);
    {
        standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                             sections({1}), p.cache, util::random_engine{1}};
        // Commits while all processors are registered, so the player is destroyed after the engine
        // has taken them up. The counts below must then drop to zero without a further commit.
        r.engine.commit();
    }
    EXPECT_EQ(r.engine.sources().size(), 0u);
    EXPECT_EQ(r.engine.effects().size(), 0u);
    EXPECT_EQ(r.engine.registered_committers(), 0u);
}

TEST(transport, stop_right_after_record_stops_the_recording)
{
    rig r;
    piece p;
    p.section(1, 4.0);
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    r.start();
    // No commit comes between the two calls, so both are pending when render() commits, and the
    // later one must win.
    player.record(true);
    player.stop();
    r.render(2048);
    EXPECT_FALSE(player.recording.get());
    EXPECT_FALSE(player.playing.get());
}

TEST(transport, prev_and_next_item_positions)
{
    rig r;
    piece p;
    p.section(1, 8.0).section(2, 12.0).section(3, 4.0); // [0, 4), [4, 10), [10, 12)
    standalone_arrangement_player player{
        r.engine, p.a, fixed_params(), sections({1, 2, 3}), p.cache, util::random_engine{1}};
    r.start();
    struct row
    {
        double at, prev, next;
    };
    // From inside an item, prev goes to the start of the item before it, not of the current one:
    // 5.0 lies in [4, 10) and gives 0.0. At the ends both hold still: 0.0 has no earlier item, and
    // 12.0 is already the end of the timeline.
    for (auto [at, prev, next] : std::vector<row>{{5.0, 0.0, 10.0},
                                                  {10.0, 4.0, 12.0},
                                                  {11.0, 4.0, 12.0},
                                                  {12.0, 10.0, 12.0},
                                                  {0.0, 0.0, 4.0},
                                                  {4.0, 0.0, 10.0}}) {
        // The move is visible once a block has run after its commit, hence the render before the
        // checks. Nothing is playing, so the position stays exactly where it was put.
        player.playhead.move(std::chrono::duration<double>{at});
        r.render(1024);
        EXPECT_DOUBLE_EQ(player.prev().count(), prev) << at;
        EXPECT_DOUBLE_EQ(player.next().count(), next) << at;
    }
}

TEST(transport, play_with_a_rechoice_counts_it_until_the_store_has_done_it)
{
    rig r;
    piece p;
    p.section(1, 4.0);
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    r.start();
    player.play(true);
    // The count rises within the call itself, before any commit, and goes back to zero during the
    // render below.
    EXPECT_EQ(player.pending_rechoices.get(), 1);
    player.play(true);
    EXPECT_EQ(player.pending_rechoices.get(), 2);
    r.render(4096);
    EXPECT_EQ(player.pending_rechoices.get(), 0);
}

TEST(certainty, selected_regions_sound_and_silence_their_group)
{
    model::timeline_items items;
    model::timeline_item it;
    auto a = make_region(1, 0.0, 1.0);
    // Regions 1 and 2 share a group while region 3 keeps the default one, so selecting region 1
    // should push out region 2 alone.
    a.group.value = 2;
    auto b = make_region(2, 0.0, 1.0);
    b.group.value = 2;
    auto c = make_region(3, 0.0, 1.0);
    model::lane lane{a, b, c};
    it.regions = it.regions.set(tid(1), lane);
    items = items.push_back(it).push_back(it);
    model::timeline_choices choices;
    model::timeline_choice both;
    both.regions = {rid(2), rid(3)};
    // Choices match items by index: two equal items, two equal choices. The selection names item
    // 1, so a change to choice 0 would be an error.
    choices = choices.push_back(both).push_back(both);

    model::region_selection sel;
    model::timeline_pick pick;
    pick.item_index = 1;
    pick.region_id = rid(1);
    pick.track_id = tid(1);
    sel.regions = sel.regions.insert(pick);

    // Two cases that must change nothing: the last argument false despite a selection, and true
    // with a plain cursor, which selects no region.
    EXPECT_EQ(apply_certainty(choices, make_certainty_cache(items, sel, false)), choices);
    EXPECT_EQ(apply_certainty(choices, make_certainty_cache(items, model::cursor{}, true)),
              choices);
    auto out = apply_certainty(choices, make_certainty_cache(items, sel, true));
    EXPECT_EQ(out[0], choices[0]);
    EXPECT_TRUE(out[1].regions.count(rid(1)));
    EXPECT_FALSE(out[1].regions.count(rid(2)));
    EXPECT_TRUE(out[1].regions.count(rid(3)));

    // There are two items, so index 9 points at none. A cache is still made, but it has no groups
    // and leaves the choices alone.
    pick.item_index = 9;
    model::region_selection beyond;
    beyond.regions = beyond.regions.insert(pick);
    auto cache = make_certainty_cache(items, beyond, true);
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->groups.empty());
    EXPECT_EQ(apply_certainty(choices, cache), choices);
}

} // namespace
} // namespace osr::playback

/*
 * Calls the process functions of the playback processors by hand inside a real-time scope, for
 * outputs from none to three channels. A player on an offline engine first renders a little, so
 * that the states being processed are really playing. Extra track, monitoring and master
 * processors stand beside the player's own to give the tests direct access to their states. The
 * buffers are built before the scope opens, because creating them allocates.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/master_processor.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/playback/track_processor.hpp"
#include "osr/store/constant.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

// One block of each state, called by hand inside the real-time scope.
struct blocks
{
    std::vector<std::vector<float>> out, in;
    std::vector<float*> out_ptrs, in_ptrs;
    audio::context ctx;

    // The pointers are collected once the vectors have their final size, and the context then
    // points into those pointer lists. A blocks object must therefore outlive each use of its
    // context and must not be copied, or the copy would point at the original's samples. Inputs
    // hold a constant 0.5, so monitoring has a signal to pass.
    blocks(audio::engine& e, int channels, int in_channels, std::int64_t frames)
        : out(static_cast<std::size_t>(channels),
              std::vector<float>(static_cast<std::size_t>(frames))),
          in(static_cast<std::size_t>(in_channels),
             std::vector<float>(static_cast<std::size_t>(frames), 0.5f))
    {
        for (auto& c : out)
            out_ptrs.push_back(c.data());
        for (auto& c : in)
            in_ptrs.push_back(c.data());
        ctx.rt = e.rt();
        ctx.sample_rate = 48000;
        ctx.channels = channels;
        ctx.frames = frames;
        // With no channels the list is empty, and the context gets an explicit null.
        ctx.output = out_ptrs.empty() ? nullptr : out_ptrs.data();
        ctx.in_channels = in_channels;
        ctx.input = in_ptrs.empty() ? nullptr : in_ptrs.data();
    }
};

// The parameter is the number of output channels. Declaration order matters: the extra processors
// refer to the engine, the player's timeline, the track and the meter, so they come last and are
// destroyed first.
struct rt_processors : ::testing::TestWithParam<int>
{
    rig r{test_settings(GetParam(), 256, 48000)};
    piece p = [] {
        piece x;
        x.section(1, 8.0, {{1, {make_region(1, 0.0, 2.0)}}}).audio(1, ramp_audio(48000, 0.5f));
        return x;
    }();
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    store::state<model::track, store::automatic_tag> track{p.a.tracks[tid(1)]};
    store::state<std::pair<float, bool>, store::automatic_tag> meter{{0.0f, false}};
    // Follows the player's own timeline, so the player has to be playing for it to have a region
    // to render.
    track_processor tp{r.engine,
                       player.timeline,
                       track,
                       store::constant{p.cache},
                       store::constant{true},
                       store::constant{false},
                       store::writer<std::pair<float, bool>>(meter)};
    track_monitoring_processor mon{r.engine, track, store::constant{true},
                                   store::writer<std::pair<float, bool>>(meter)};
    master_processor master{r.engine, store::constant{0.5f}, store::constant{-0.25f}};
};

TEST_P(rt_processors, every_process_runs_without_allocating_and_stays_in_bounds)
{
    player.play(false);
    r.start();
    r.render(1024); // the player's states now play
    blocks b{r.engine, GetParam(), 2, 256};
    {
        // The inner braces close the scope before the buffers and the fixture are torn down.
        test::realtime_scope rt;
        // Eight blocks of 256 frames. The playhead and the timeline come before the processors
        // that render sound, and the master comes last.
        for (int i = 0; i < 8; ++i) {
            process(player.playhead.state(), b.ctx);
            process(player.timeline.state(), b.ctx);
            process(tp.state(), b.ctx);
            process(mon.state(), b.ctx);
            process(master.state(), b.ctx);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(channels, rt_processors, ::testing::Values(0, 1, 2, 3));

TEST(rt_processors_zero, no_output_channels_write_nothing)
{
    rig r{test_settings(0, 256, 48000)};
    piece p;
    p.section(1, 8.0, {{1, {make_region(1, 0.0, 2.0)}}}).audio(1, ramp_audio(48000, 0.5f));
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    store::state<model::track, store::automatic_tag> track{p.a.tracks[tid(1)]};
    store::state<std::pair<float, bool>, store::automatic_tag> meter{{0.0f, false}};
    track_processor tp{r.engine,
                       player.timeline,
                       track,
                       store::constant{p.cache},
                       store::constant{true},
                       store::constant{false},
                       store::writer<std::pair<float, bool>>(meter)};
    track_monitoring_processor mon{r.engine, track, store::constant{true},
                                   store::writer<std::pair<float, bool>>(meter)};
    player.play(false);
    r.start();
    // The region lasts 2 s and only about 85 ms are rendered, so it is still sounding below. The
    // false results come from the lack of outputs, not from a region that has ended.
    r.render(4096);
    blocks b{r.engine, 0, 2, 256};
    // Declared after the buffers, so at the end of the test the scope closes before they are
    // freed.
    test::realtime_scope rt;
    EXPECT_FALSE(process(tp.state(), b.ctx));
    EXPECT_FALSE(process(mon.state(), b.ctx));
}

} // namespace
} // namespace osr::playback

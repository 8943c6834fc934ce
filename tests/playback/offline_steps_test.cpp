// What a host that renders offline relies on: the samples do not depend on
// the length of its steps, and a play between steps sounds from the first
// block of the next one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/file_io.hpp"
#include "osr/playback/bulk_render.hpp"
#include "osr/playback/frame_math.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/constant.hpp"
#include "tests/playback/fixture.hpp"
#include "tests/playback/render_host.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::playback {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using player_ptr = std::unique_ptr<standalone_arrangement_player>;
using make_player = std::function<player_ptr(audio::engine&)>;

struct rendered
{
    std::string bytes;            // the WAV file, 32-bit samples
    model::timeline_state played; // the player's timeline at the end
};

// A host's offline render: the player built, played and the engine started,
// then `frames` frames rendered into `path` in steps of `step`.
rendered render_in_steps(const fs::path& path, int rate, std::int64_t block, std::int64_t step,
                         std::int64_t frames, const make_player& make)
{
    audio::offline_io io;
    audio::settings s;
    s.device = path.string();
    s.sample_rate = rate;
    s.channels = 2;
    s.in_channels = 0;
    s.buffer_size = block;
    s.bit_depth = 32;
    audio::engine engine{io, store::constant{s}, [](audio::error_type, const std::string& text) {
                             ADD_FAILURE() << "audio error: " << text;
                         }};
    rendered out;
    {
        auto player = make(engine);
        player->play(false);
        engine.start();
        for (std::int64_t done = 0; done < frames; done += step)
            engine.step(std::min(step, frames - done));
        engine.stop();
        out.played = player->get().timeline;
    }
    out.bytes = test::read_bytes(path);
    return out;
}

struct offline_steps : test::temp_dir_test
{
    void versions_render_alike(double bpm);
};

// Sections of 2, 3 and 1.5 s, each with a region of its own level over all
// of it on track 1 and one that may sound on track 2, in a form that moves
// among them at random and rarely ends: its timeline grows while it plays.
piece wandering_piece(int rate)
{
    piece p{2};
    const double beats[] = {4.0, 6.0, 3.0};
    for (std::uint64_t s = 1; s <= 3; ++s) {
        const double seconds = beats[s - 1] / 2.0;
        auto maybe = make_region(10 * s + 2, 1.0, 0.5);
        maybe.probability = 50.0f;
        p.section(s, beats[s - 1], {{1, {make_region(10 * s + 1, 0.0, seconds)}}, {2, {maybe}}});
        const auto frames = static_cast<std::int64_t>(seconds * rate);
        p.audio(10 * s + 1, ramp_audio(frames, 0.1f * static_cast<float>(s), 1e-6f, rate))
            .audio(10 * s + 2, ramp_audio(rate / 2, -0.05f, 0.0f, rate));
    }
    model::form f = p.a.forms[id<model::form>(1)];
    f.start_probabilities = f.start_probabilities.set(sid(1), 50.0f).set(sid(3), 50.0f);
    struct edge
    {
        std::uint64_t from, to; // 0: the end of the form
        float chance;
    };
    for (const edge e : {edge{1, 2, 60.0f}, edge{1, 3, 40.0f}, edge{2, 1, 50.0f}, edge{2, 3, 50.0f},
                         edge{3, 1, 45.0f}, edge{3, 2, 45.0f}, edge{3, 0, 10.0f}}) {
        const auto to = e.to ? sid(e.to) : util::uuid_for<model::section>{};
        f.transition_probabilities = f.transition_probabilities.set({sid(e.from), to}, e.chance);
    }
    p.a.forms = p.a.forms.insert(f);
    return p;
}

// A host's player: an empty timeline that grows while it plays, with fresh
// choices at the play; every step size renders the same bytes, and the
// timeline keeps growing within one step of the whole render.
TEST_F(offline_steps, a_growing_timeline_renders_alike_for_every_step_size)
{
    constexpr int rate = 8000;
    constexpr std::int64_t block = 512;
    constexpr std::int64_t frames = 20 * rate;
    const piece p = wandering_piece(rate);
    const make_player host_player = [&](audio::engine& e) {
        return std::make_unique<standalone_arrangement_player>(
            e, p.a, model::playback_params{},
            persist::flex_vector<util::uuid_for<model::section>>{}, p.cache,
            util::random_engine{3});
    };
    const auto one_block =
        render_in_steps(tmp / "block.wav", rate, block, block, frames, host_player);
    for (const std::int64_t step :
         {std::int64_t{100}, std::int64_t{777}, std::int64_t{4096}, std::int64_t{48000}, frames}) {
        SCOPED_TRACE(step);
        const auto r = render_in_steps(tmp / "step.wav", rate, block, step, frames, host_player);
        EXPECT_EQ(r.played, one_block.played);
        EXPECT_TRUE(r.bytes == one_block.bytes);
    }

    // Every item it played sounds, up to the end of the render.
    const auto& items = one_block.played.items;
    ASSERT_GE(items.size(), 3u);
    const auto back = test::read_audio_file(tmp / "block.wav");
    ASSERT_EQ(back.frames(), frames);
    const double last_end = items[items.size() - 1].end.count();
    EXPECT_TRUE(one_block.played.done || last_end >= 20.0) << last_end;
    for (const auto& item : items) {
        const auto middle = nearest_frames((item.start.count() + item.end.count()) / 2 * rate);
        if (middle.value >= frames)
            break;
        EXPECT_NE(back.samples[static_cast<std::size_t>(2 * middle.value)], 0.0f)
            << item.start.count();
    }
}

// The players a bulk render builds, one per version, stepped by a host in
// steps of every size: each renders the bytes of the bulk render's file, at
// a tempo whose sections end on frames and at one whose sections end between
// them, with faded regions.
TEST_F(offline_steps, versions_render_the_bytes_of_the_bulk_render_for_every_step_size)
{
    for (const double bpm : {120.0, 97.3})
        versions_render_alike(bpm);
}

void offline_steps::versions_render_alike(double bpm)
{
    SCOPED_TRACE(bpm);
    constexpr int rate = 8000;
    constexpr std::uint32_t seed = 7;
    constexpr std::uint64_t count = 2;
    piece p = varied_piece(rate);
    if (bpm != p.a.bpm) {
        p.a.bpm = bpm;
        const auto sections = p.a.sections;
        for (auto s : sections) {
            for (const auto& [track, lane] : s.regions) {
                auto faded = lane;
                for (std::size_t i = 0; i < lane.size(); ++i) {
                    auto r = lane[i];
                    r.fade_in_duration = 0.1;
                    r.fade_out_duration = 0.25;
                    faded = faded.set(i, r);
                }
                s.regions = s.regions.set(track, faded);
            }
            p.a.sections = p.a.sections.insert(s);
        }
    }
    const std::chrono::duration<double> duration{12.0};
    audio::settings s;
    s.sample_rate = rate;
    s.channels = 2;
    s.bit_depth = 32;
    const auto stem = (tmp / "bulk").string();
    {
        util::thread_pool_workers pool{2};
        host_store store{host_app{}, host_update, store::with_manual_event_loop{},
                         host_deps_of(pool)};
        render_bulk(count, stem, ".wav", store, p.a, p.cache, {}, duration, s, seed);
        pool.join();
    }

    // What every version's player plays: the version's own engine draws
    // the sections that fill the duration, then plays them from 0 with
    // fresh choices and without growing.
    model::playback_params params;
    params.start_time = 0.0;
    params.loop_enabled = false;
    params.dynamic = true;
    params.expand = false;
    params.selection_loop_enabled = true;
    util::random_engine master{seed};
    for (std::uint64_t v = 0; v < count; ++v) {
        SCOPED_TRACE(v);
        const util::random_engine version{master()};
        auto drawn = version;
        const auto timeline = model::generate_timeline_ids(drawn, p.a, duration);
        const auto& ids = timeline.first;
        const std::int64_t frames = nearest_frames(rate * timeline.second.count()).value;
        ASSERT_GT(frames, 2 * render_buffer_size);
        const make_player bulk_player = [&](audio::engine& e) {
            return std::make_unique<standalone_arrangement_player>(e, p.a, params, ids, p.cache,
                                                                   drawn);
        };
        const auto bulk = test::read_bytes(get_rendered_file_path(stem, ".wav", v, count));
        for (const std::int64_t step : {render_buffer_size, std::int64_t{100}, std::int64_t{777},
                                        std::int64_t{4096}, std::int64_t{48000}, frames}) {
            SCOPED_TRACE(step);
            const auto r = render_in_steps(tmp / "version.wav", rate, render_buffer_size, step,
                                           frames, bulk_player);
            EXPECT_TRUE(r.bytes == bulk);
        }
    }
}

// The first sound of a play from 0 over a timeline that grows as it plays:
// the limiter's 5 ms after the first block that follows the play. At the
// stream's first frame the region also fades in over the readers' declick,
// whose first factor is 0: one frame more.
TEST(offline_play, a_play_sounds_from_the_first_block_after_it)
{
    constexpr int rate = 48000;
    constexpr std::int64_t block = 512;
    constexpr std::int64_t delay = 240;
    piece p = bypassed(piece{});
    p.section(1, 8.0, {{1, {make_region(1, 0.0, 4.0)}}}).audio(1, ramp_audio(4 * rate, 0.5f));
    auto f = p.a.forms[id<model::form>(1)];
    f.start_probabilities = f.start_probabilities.set(sid(1), 100.0f);
    f.transition_probabilities =
        f.transition_probabilities.set({sid(1), util::uuid_for<model::section>{}}, 100.0f);
    p.a.forms = p.a.forms.insert(f);

    struct case_t
    {
        const char* name;
        bool before_start;
        std::int64_t step; // the steps before the play, of this size
        int steps;
    };
    for (const case_t c :
         {case_t{"before start", true, 0, 0}, case_t{"after start", false, 0, 0},
          case_t{"after a block", false, block, 1}, case_t{"after four blocks", false, block, 4},
          case_t{"after steps of 1000", false, 1000, 3},
          case_t{"after a step of 4096", false, 4096, 1}}) {
        SCOPED_TRACE(c.name);
        rig r{test_settings(2, block, rate)};
        standalone_arrangement_player player{r.engine, p.a,     model::playback_params{},
                                             {},       p.cache, util::random_engine{1}};
        if (c.before_start)
            player.play(false);
        r.start();
        for (int i = 0; i < c.steps; ++i)
            r.engine.step(c.step);
        const std::int64_t before = c.step * c.steps;
        if (!c.before_start)
            player.play(false);
        r.engine.step(4 * block);
        const auto& out = r.out(0);
        const auto first = std::find_if(out.begin(), out.end(), [](float x) { return x != 0.0f; });
        ASSERT_NE(first, out.end());
        EXPECT_EQ(first - out.begin() - before, before == 0 ? delay + 1 : delay);
    }
}

} // namespace
} // namespace osr::playback

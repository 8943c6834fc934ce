// Where sections join, every frame sounds once: a region that ends with its
// section gives way to the next section's region at the same frame, whatever
// the tempo, the rate, the block size or the host's steps, and no sample
// depends on where the steps end.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/playback/arrangement_player.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/constant.hpp"
#include "osr/store/event_loop.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

// How a host cuts a render into steps: the length of the next step, given
// the frames rendered so far.
struct schedule
{
    std::string name;
    std::function<std::int64_t(std::int64_t done, std::int64_t block)> next;
    // Steps of one frame cost a commit each: they render the first joins only.
    double beats = 0.0; // 0: the whole render
};

std::vector<schedule> schedules()
{
    auto random = std::make_shared<std::mt19937>(17);
    return {
        {"1 frame", [](std::int64_t, std::int64_t) { return std::int64_t{1}; }, 2.5},
        {"100 frames", [](std::int64_t, std::int64_t) { return std::int64_t{100}; }},
        {"odd lengths",
         [](std::int64_t done, std::int64_t) {
             constexpr std::int64_t lengths[] = {7, 333, 1, 1023, 61};
             return lengths[done % 5];
         }},
        {"4096 frames", [](std::int64_t, std::int64_t) { return std::int64_t{4096}; }},
        {"random lengths",
         [random](std::int64_t, std::int64_t block) {
             return std::uniform_int_distribution<std::int64_t>{1, 3 * block}(*random);
         }},
        {"one step", [](std::int64_t, std::int64_t) { return std::int64_t{1} << 40; }},
    };
}

// One section repeated by its form, or a form that cycles through sections
// of these lengths. Each section holds one region over all of it whose
// audio tells which section and which frame of it sound: frame i of section
// k's audio holds base(k) + i * slope (slope 0: a constant level).
struct cycle
{
    std::vector<double> beats;
    float slope = 0.0f;
    double fade = 0.0; // seconds of fade-in and fade-out on every region
};

float base(std::size_t k)
{
    return 0.25f + 0.125f * static_cast<float>(k);
}

piece cycle_piece(const cycle& c, double bpm, int rate)
{
    piece p;
    p.a.bpm = bpm;
    const auto n = c.beats.size();
    for (std::size_t k = 0; k < n; ++k) {
        const auto id = static_cast<std::uint64_t>(k + 1);
        const double seconds = c.beats[k] / bpm * 60.0;
        auto r = make_region(id, 0.0, seconds);
        r.fade_in_duration = c.fade;
        r.fade_out_duration = c.fade;
        p.section(id, c.beats[k], {{1, {r}}});
        // A few frames more than the section needs: the region, not its
        // file, decides where it ends.
        const auto frames = static_cast<std::int64_t>(std::ceil(seconds * rate)) + 4;
        p.audio(id, ramp_audio(frames, base(k), c.slope, rate));
    }
    model::form f = p.a.forms[id<model::form>(1)];
    f.start_probabilities = f.start_probabilities.set(sid(1), 100.0f);
    for (std::size_t k = 0; k < n; ++k)
        f.transition_probabilities = f.transition_probabilities.set(
            {sid(k + 1), sid((k + 1) % n + 1)}, 100.0f);
    p.a.forms = p.a.forms.insert(f);
    return bypassed(std::move(p));
}

model::playback_params growing()
{
    model::playback_params p;
    p.dynamic = false;
    return p;
}

struct rendered
{
    std::vector<float> left, right;
    model::timeline_items items;
};

// A player over a fresh engine whose timeline grows as it plays, played
// before the first step and stepped by `s` for `frames` frames.
rendered render(const piece& p, const audio::settings& st, const schedule& s,
                std::int64_t frames)
{
    rig r{st};
    auto player = std::make_unique<standalone_arrangement_player>(
        r.engine, p.a, growing(), persist::flex_vector<util::uuid_for<model::section>>{}, p.cache,
        util::random_engine{1});
    player->play(false);
    r.start();
    for (std::int64_t done = 0; done < frames;) {
        const auto n = std::min(s.next(done, st.buffer_size), frames - done);
        r.engine.step(n);
        done += n;
    }
    rendered out{r.out(0), r.out(1), player->get().timeline.items};
    player.reset();
    return out;
}

// The master chain's delay at `rate`, found with a region that starts after
// a quarter of a second.
std::int64_t chain_delay(int rate)
{
    rig r{test_settings(2, 256, rate)};
    piece p = bypassed(piece{});
    p.section(1, 4.0, {{1, {make_region(1, 0.5, 0.5)}}}).audio(1, ramp_audio(rate, 0.25f, 0.0f, rate));
    standalone_arrangement_player player{r.engine,      p.a,     fixed_params(),
                                         sections({1}), p.cache, util::random_engine{1}};
    player.play(false);
    r.start();
    r.render(rate);
    const auto& v = r.out(0);
    const auto it = std::find_if(v.begin(), v.end(), [](float x) { return x != 0.0f; });
    return (it - v.begin()) - rate / 4;
}

struct timing
{
    double bpm;
    int rate;
    std::int64_t block;
};

std::string name_of(const timing& t)
{
    return std::to_string(t.bpm) + " bpm, " + std::to_string(t.rate) + " Hz, blocks of " +
           std::to_string(t.block);
}

// Tempos whose section boundaries fall on frames and tempos whose
// boundaries fall between them.
const timing timings[] = {
    {120.0, 48000, 512},
    {97.3, 44100, 512},
    {133.0, 96000, 256},
    {97.3, 48000, 1024},
};

const cycle cycles[] = {
    {{2.0}},
    {{1.5, 2.5}},
    {{1.0, 1.75, 0.75}},
};

std::string name_of(const cycle& c)
{
    std::string s;
    for (double b : c.beats)
        s += (s.empty() ? "" : ", ") + std::to_string(b);
    return "sections of " + s + " beats";
}

// Eight beats hold three joins or more of every cycle.
std::int64_t frames_of(double beats, const timing& t)
{
    return static_cast<std::int64_t>(beats / t.bpm * 60.0 * t.rate);
}

std::vector<float> prefix(const std::vector<float>& v, std::size_t n)
{
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

// The sample frame `f` of the timeline should hold: the frame of the
// section's audio that the frame lies in, counted from the section's first
// frame; every item spans the frames from its start's to its end's.
float expected_at(const model::timeline_items& items, std::int64_t f, int rate, float slope)
{
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto from = std::llround(items[k].start.count() * rate);
        const auto to = std::llround(items[k].end.count() * rate);
        if (f >= from && f < to) {
            const auto section = static_cast<std::size_t>(items[k].section_id.w0 - 1);
            return base(section) + slope * static_cast<float>(f - from);
        }
    }
    return std::nanf("");
}

// Every frame after the stream's first 4 ms (its declick) holds exactly the
// frame of the section it lies in: no gap, no repeat, no doubled frame.
void expect_every_frame_of_its_section(const rendered& out, const cycle& c, int rate,
                                       std::int64_t delay)
{
    const std::int64_t declick = static_cast<std::int64_t>(rate * 0.004);
    ASSERT_GE(out.items.size(), 3u);
    int wrong = 0;
    for (std::size_t o = static_cast<std::size_t>(delay + declick); o < out.left.size(); ++o) {
        const auto f = static_cast<std::int64_t>(o) - delay;
        const float want = expected_at(out.items, f, rate, c.slope);
        if (out.left[o] != want && wrong++ < 5)
            ADD_FAILURE() << "frame " << f << " (" << static_cast<double>(f) / rate
                          << " s) holds " << out.left[o] << ", not " << want;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(seams, every_frame_of_every_section_sounds_once_under_every_step_schedule)
{
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    for (const auto& t : timings) {
        const std::int64_t delay = chain_delay(t.rate);
        const auto st = test_settings(2, t.block, t.rate);
        const auto frames = frames_of(8.0, t);
        for (const auto& shape : cycles) {
            SCOPED_TRACE(name_of(t) + ", " + name_of(shape));
            // A constant level: no frame off it.
            cycle c = shape;
            expect_every_frame_of_its_section(render(cycle_piece(c, t.bpm, t.rate), st,
                                                     one_block, frames),
                                              c, t.rate, delay);
            // Ramps: at every join the last frame of the ending region, then
            // the first of the next; every schedule renders those samples.
            c.slope = 1.0e-7f;
            const piece p = cycle_piece(c, t.bpm, t.rate);
            const auto reference = render(p, st, one_block, frames);
            expect_every_frame_of_its_section(reference, c, t.rate, delay);
            for (const auto& s : schedules()) {
                SCOPED_TRACE(s.name);
                const auto n = s.beats > 0 ? frames_of(s.beats, t) : frames;
                const auto out = render(p, st, s, n);
                const auto size = static_cast<std::size_t>(n);
                EXPECT_TRUE(out.left == prefix(reference.left, size));
                EXPECT_TRUE(out.right == prefix(reference.right, size));
            }
        }
    }
}

// Fades are functions of the frame's place in its region: the samples inside
// them are the same bits however the blocks and the steps are cut.
TEST(seams, faded_regions_render_the_same_bytes_under_every_schedule_and_block_size)
{
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    for (const auto& t : timings) {
        const auto frames = frames_of(8.0, t);
        for (const auto& shape : cycles) {
            cycle c = shape;
            c.slope = 1.0e-7f;
            c.fade = 0.05;
            SCOPED_TRACE(name_of(t) + ", " + name_of(c));
            const piece p = cycle_piece(c, t.bpm, t.rate);
            const auto reference = render(p, test_settings(2, t.block, t.rate), one_block, frames);
            for (const std::int64_t block : {std::int64_t{64}, std::int64_t{700}, 2 * t.block}) {
                SCOPED_TRACE(block);
                const auto other = render(p, test_settings(2, block, t.rate), one_block, frames);
                EXPECT_TRUE(other.left == reference.left);
            }
            for (const auto& s : schedules()) {
                SCOPED_TRACE(s.name);
                const auto n = s.beats > 0 ? frames_of(s.beats, t) : frames;
                EXPECT_TRUE(render(p, test_settings(2, t.block, t.rate), s, n).left ==
                            prefix(reference.left, static_cast<std::size_t>(n)));
            }
        }
    }
}

// A play() takes effect at the first block after the steps before it, and
// what follows does not depend on how those steps were cut. At the stream's
// start the readers' declick fades the first 4 ms in.
TEST(seams, a_play_sounds_alike_after_any_steps_and_at_the_start_only_fades_in)
{
    constexpr int rate = 48000;
    constexpr std::int64_t block = 512;
    const std::int64_t delay = chain_delay(rate);
    const std::int64_t declick = static_cast<std::int64_t>(rate * 0.004);
    const piece p = cycle_piece({{1.5, 2.5}, 1.0e-7f}, 120.0, rate);
    const auto played_after = [&](std::vector<std::int64_t> steps) {
        rig r{test_settings(2, block, rate)};
        standalone_arrangement_player player{
            r.engine, p.a, growing(), persist::flex_vector<util::uuid_for<model::section>>{},
            p.cache, util::random_engine{1}};
        r.start();
        for (const auto n : steps)
            r.engine.step(n);
        player.play(false);
        r.render(3 * rate);
        return r.out(0);
    };
    const auto after_a_block = played_after({block});
    for (const auto& steps : {std::vector<std::int64_t>{100, 100, 312},
                              std::vector<std::int64_t>{1, 510, 1},
                              std::vector<std::int64_t>{300, 212}}) {
        SCOPED_TRACE(steps.size());
        EXPECT_TRUE(played_after(steps) == after_a_block);
    }

    // Three steps of 100 frames are past the declick: the play sounds at
    // full level at once, as after one block.
    const auto after_300 = played_after({100, 100, 100});
    const auto after_one_300 = played_after({300});
    EXPECT_TRUE(after_300 == after_one_300);
    ASSERT_GT(after_300.size(), static_cast<std::size_t>(300 + delay));
    EXPECT_EQ(after_300[static_cast<std::size_t>(300 + delay)], base(0));

    const auto at_start = played_after({});
    ASSERT_EQ(at_start.size() + block, after_a_block.size());
    for (std::size_t o = 0; o < at_start.size(); ++o) {
        const float later = after_a_block[o + block];
        if (static_cast<std::int64_t>(o) >= delay + declick) {
            ASSERT_EQ(at_start[o], later) << o;
        } else if (static_cast<std::int64_t>(o) >= delay) {
            EXPECT_LT(std::abs(at_start[o]), std::abs(later)) << o;
        }
    }
}

// A host's player over states it owns, so that the test can change a
// track's gain and mute it between steps.
struct host_player : host_states
{
    rig r;
    arrangement_player player;

    host_player(piece pc, audio::settings st)
        : host_states{std::move(pc)}, r{st},
          player{r.engine,
                 arrangement_player::context_type{[](auto) {}, loop},
                 timeline,
                 arrangement,
                 params,
                 store::constant{p.cache},
                 selection,
                 store::constant{std::string{}},
                 rec}
    {
    }
};

// A gain change and a mute ramp over 4 ms of the frames where regions sound:
// where the steps after the change are cut, in the silence before a region
// or inside it, changes no sample.
TEST(seams, gain_and_mute_ramps_are_the_same_whatever_the_steps_after_them)
{
    constexpr int rate = 48000;
    constexpr std::int64_t block = 256;
    constexpr std::int64_t change = 40 * block; // where the host changes the track
    // Regions start 50 frames after the change and again later, with
    // silence between them; 10290 / 24000 beats is frame 10290 at 120 bpm.
    piece pc = bypassed(piece{});
    pc.section(1, 8.0,
               {{1,
                 {make_region(1, (change + 50) / 24000.0, 0.01),
                  make_region(2, (change + 900) / 24000.0, 0.2)}}})
        .audio(1, ramp_audio(rate, 0.5f, 1e-6f, rate))
        .audio(2, ramp_audio(rate, -0.25f, 1e-6f, rate));
    for (const bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "mute" : "gain");
        const auto played = [&](std::vector<std::int64_t> after) {
            host_player h{pc, test_settings(2, block, rate)};
            h.player.play(false);
            h.r.start();
            for (std::int64_t done = 0; done < change; done += 100)
                h.r.engine.step(std::min<std::int64_t>(100, change - done));
            if (mute) {
                auto params = h.params.get();
                params.mute = params.mute.insert(tid(1));
                h.params.set(params);
            } else {
                auto a = h.arrangement.get();
                auto t = a.tracks[tid(1)];
                t.gain = 0.25f;
                a.tracks = a.tracks.insert(t);
                h.arrangement.set(a);
            }
            for (std::size_t k = 0; k < 40; ++k)
                h.r.engine.step(after[k % after.size()]);
            return h.r.out(0);
        };
        const auto whole_blocks = played({block});
        for (const auto& after : {std::vector<std::int64_t>{30, 100}, std::vector<std::int64_t>{49, 1, 7},
                                  std::vector<std::int64_t>{51, 333}}) {
            SCOPED_TRACE(after[0]);
            const auto other = played(after);
            const auto n = std::min(other.size(), whole_blocks.size());
            EXPECT_TRUE(prefix(other, n) == prefix(whole_blocks, n));
        }
    }
}

} // namespace
} // namespace osr::playback

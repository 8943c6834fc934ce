// Where sections join, every frame sounds once: a region that ends with its
// section gives way to the next section's region at the same frame, whatever
// the tempo, the rate, the block size or the host's steps, and no sample
// depends on where the steps end.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/file_io.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/playback/bulk_render.hpp"
#include "osr/playback/frame_math.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/constant.hpp"
#include "osr/store/event_loop.hpp"
#include "tests/playback/fixture.hpp"
#include "tests/playback/render_host.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::playback {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using section_ids = persist::flex_vector<util::uuid_for<model::section>>;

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
    double ring = 0.0; // seconds every region sounds on past its section's end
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
        const double seconds = c.beats[k] / bpm * 60.0 + c.ring;
        auto r = make_region(id, 0.0, seconds);
        r.fade_in_duration = c.fade;
        r.fade_out_duration = c.fade;
        p.section(id, c.beats[k], {{1, {r}}});
        // A few frames more than the region needs: the region, not its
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
// track's gain and mute it between steps. Its store applies the timeline's
// actions, as a host's does, and counts the requests to advance the choices.
struct host_player : host_states
{
    rig r;
    int advances = 0;
    arrangement_player player;

    host_player(piece pc, audio::settings st, model::playback_params pp = fixed_params())
        : host_states{std::move(pc), std::move(pp)}, r{st},
          player{r.engine,
                 arrangement_player::context_type{[this](auto a) { apply(std::move(a)); }, loop},
                 timeline,
                 arrangement,
                 params,
                 store::constant{p.cache},
                 selection,
                 store::constant{std::string{}},
                 rec}
    {
    }

    template <class A> void apply(A a)
    {
        if constexpr (std::is_same_v<A, model::timeline_state_action>) {
            if (std::holds_alternative<model::rechoose_timeline_action>(a))
                ++advances;
            timeline.set(model::update(timeline.get(), std::move(a), arrangement.get()));
        }
    }
};

// A gain change ramps over 4 ms of the frames where regions sound, a mute
// over 4 ms of every frame: where the steps after the change are cut, in the
// silence before a region or inside it, changes no sample.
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

// --- where playback changes ---------------------------------------------------
//
// A start in place, a resume, a jump, a loop wrap, a restart, a pause or a
// mute happens once, where it lands: from 4 ms on, what follows is a fresh
// play() from there; inside those 4 ms it is that play plus the fading tail
// of what sounded before. Where the first block after the event crosses a
// join, nothing the earlier section rings on with is started twice, and the
// next section is not faded in again.

// One call a host makes between two steps, after `at` frames of output.
struct call
{
    std::int64_t at;
    std::function<void(host_player&)> make;
};

// What a host does over a render: the parameters it starts with, its calls
// in order of `at`, and where else a step must end.
struct script
{
    model::playback_params params = growing();
    std::vector<call> calls = {};
    std::vector<std::int64_t> cuts = {};
    std::int64_t frames = 0;
    std::size_t repeats = 1; // times section 1 stands on the timeline at the start
};

struct performed
{
    std::vector<float> left, right;
    int advances = 0;
    std::uint64_t index = 0;
    double prev = 0.0, next = 0.0;
};

// The script played by a host_player, stepped by `s`; a step ends at every
// call and cut.
performed perform(const piece& p, const audio::settings& st, const schedule& s, const script& sc)
{
    host_player h{p, st, sc.params};
    if (sc.repeats > 1) {
        section_ids ids;
        for (std::size_t k = 0; k < sc.repeats; ++k)
            ids = ids.push_back(sid(1));
        h.timeline.set(model::initial_timeline(util::random_engine{1}, p.a, ids));
    }
    h.r.start();
    std::vector<std::int64_t> ends = sc.cuts;
    for (const auto& c : sc.calls)
        ends.push_back(c.at);
    std::sort(ends.begin(), ends.end());
    std::size_t next_call = 0;
    for (std::int64_t done = 0; done < sc.frames;) {
        while (next_call < sc.calls.size() && sc.calls[next_call].at <= done)
            sc.calls[next_call++].make(h);
        auto n = std::min(s.next(done, st.buffer_size), sc.frames - done);
        if (const auto end = std::upper_bound(ends.begin(), ends.end(), done); end != ends.end())
            n = std::min(n, *end - done);
        h.r.engine.step(n);
        done += n;
    }
    return {h.r.out(0), h.r.out(1), h.advances, h.player.timeline.index.get(),
            h.player.prev().count(), h.player.next().count()};
}

call play_at(std::int64_t at)
{
    return {at, [](host_player& h) { h.player.play(false); }};
}

double at_frame(std::int64_t f, int rate)
{
    return static_cast<double>(f) / rate;
}

std::int64_t frame_of(double seconds, int rate)
{
    return frame_at(seconds, rate).value;
}

// How a fresh play from where the event lands sounds: started after a while
// in place (full level at once), started at the stream's start (faded in, as
// every jump fades in), or nothing at all (a pause).
enum class fresh_play { in_place, faded_in, silence };

struct event_case
{
    std::string name;
    piece p;
    script with;           // the event is its last call, or the loop
    script without;        // the same without the event, for the fading tail
    std::int64_t lands_at; // the output frame of the event's first block
    double lands;          // and the timeline's time there
    fresh_play fresh;
    bool fades_out = false;   // what sounded fades over 4 ms
    std::int64_t to_join = 0; // frames from where it lands to the next join
    model::playback_params fresh_params = growing();
    std::int64_t compared = 2500; // frames compared after the landing
    std::function<void(const performed&)> check = [](const performed&) {};
    std::size_t fresh_repeats = 1; // the fresh play's timeline (script::repeats)
};

// A fresh play() from where the case lands; its first step ends at the join,
// so that its first block does not cross it.
performed fresh_from(const event_case& c, const audio::settings& st, std::int64_t lead,
                     std::int64_t delay)
{
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    script sc;
    sc.params = c.fresh_params;
    sc.params.start_time = c.lands;
    sc.params.loop_enabled = false;
    sc.calls = {play_at(lead)};
    sc.repeats = c.fresh_repeats;
    if (c.to_join > 0)
        sc.cuts = {lead + c.to_join};
    sc.frames = lead + delay + c.compared;
    return perform(c.p, st, one_block, sc);
}

void expect_lands_as_a_fresh_play(const event_case& c, const performed& out,
                                  const audio::settings& st, std::int64_t delay)
{
    const std::int64_t declick = static_cast<std::int64_t>(st.sample_rate * 0.004);
    const std::int64_t lead = c.fresh == fresh_play::in_place ? 1024 : 0;
    const performed fresh = fresh_from(c, st, lead, delay);
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    const performed without = c.fades_out ? perform(c.p, st, one_block, c.without) : performed{};
    int wrong = 0;
    for (std::int64_t i = 0; i < c.compared; ++i) {
        const auto o = static_cast<std::size_t>(c.lands_at + delay + i);
        const auto f = static_cast<std::size_t>(lead + delay + i);
        ASSERT_LT(o, out.left.size());
        const float want = c.fresh == fresh_play::silence ? 0.0f : fresh.left[f];
        if (i >= declick) {
            if (out.left[o] != want && wrong++ < 5)
                ADD_FAILURE() << "frame " << i << " after the landing holds " << out.left[o]
                              << ", a fresh play " << want;
            continue;
        }
        const double fading = std::clamp(1.0 - static_cast<double>(i) / declick, 0.0, 1.0);
        const double tail = c.fades_out ? without.left[o] * fading : 0.0;
        if (std::abs(out.left[o] - (want + tail)) > 1e-5 && wrong++ < 5)
            ADD_FAILURE() << "frame " << i << " after the landing holds " << out.left[o]
                          << ", a fresh play " << want << " and the tail " << tail;
    }
    EXPECT_EQ(wrong, 0);
}

// Events `to_join` frames before the first join of sections of two beats,
// each with a region that rings on half a second into the next.
std::vector<event_case> events_before_a_join(const timing& t, std::int64_t to_join)
{
    const int rate = t.rate;
    const piece p = cycle_piece({{2.0, 2.0}, 1.0e-7f, 0.0, 0.5}, t.bpm, t.rate);
    const std::int64_t join = frame_of(2.0 / t.bpm * 60.0, rate);
    const std::int64_t lands = join - to_join;
    const double at = at_frame(lands, rate);
    const auto move_to = [](double to) {
        return [to](host_player& h) { h.player.playhead.move(std::chrono::duration<double>{to}); };
    };
    const auto starting = [&](std::int64_t f) {
        auto params = growing();
        params.start_time = at_frame(f, rate);
        return params;
    };
    const std::int64_t frames = 4000;
    std::vector<event_case> cases;
    const auto add = [&](event_case c) {
        if (c.with.frames == 0)
            c.with.frames = std::max(frames, c.lands_at + 3000);
        c.without.frames = c.with.frames;
        c.to_join = to_join;
        cases.push_back(std::move(c));
    };
    {
        // Paused where the event lands, 600 frames before it.
        const script paused{starting(lands - 1000),
                            {play_at(0), {1000, [](host_player& h) { h.player.pause(); }}}};
        event_case c{"resume", p, paused, paused, 1600, at, fresh_play::in_place};
        c.with.calls.push_back({1600, [](host_player& h) { h.player.resume(); }});
        add(c);
        c.name = "play() while paused";
        c.with.calls.back() = play_at(1600);
        add(c);
    }
    {
        const script stopped{starting(lands),
                             {play_at(0), {1000, [](host_player& h) { h.player.stop(); }}}};
        event_case c{"play() after stop()", p, stopped, stopped, 1600, at, fresh_play::in_place};
        c.with.calls.push_back(play_at(1600));
        add(c);
    }
    {
        const script playing{starting(rate / 4), {play_at(0)}};
        event_case c{"a jump", p, playing, playing, 1000, at, fresh_play::faded_in, true};
        c.with.calls.push_back({1000, move_to(at)});
        add(c);
    }
    {
        const script playing{starting(lands), {play_at(0)}};
        event_case c{"a restart", p, playing, playing, 1000, at, fresh_play::faded_in, true};
        c.with.calls.push_back(play_at(1000));
        add(c);
    }
    {
        // A loop of three blocks from where it lands, past the join: every
        // wrap begins a block that crosses the join.
        const std::int64_t loop = 3 * t.block;
        const script playing{starting(lands), {play_at(0)}};
        event_case c{"a loop wrap", p, playing, playing, loop, at, fresh_play::faded_in, true};
        c.with.params.loop_enabled = true;
        c.with.params.loop_start_time = at;
        c.with.params.loop_duration = at_frame(loop, rate);
        c.compared = loop; // up to the next wrap
        add(c);
        // Dynamic: one request to advance the choices per wrap (and the
        // play's own), whatever the steps.
        c.name = "a dynamic loop wrap";
        c.with.params.dynamic = c.without.params.dynamic = c.fresh_params.dynamic = true;
        c.with.frames = 12 * loop + 1;
        c.check = [loop, frames = c.with.frames](const performed& out) {
            EXPECT_EQ(out.advances, 1 + (frames - 1) / loop);
        };
        add(c);
    }
    {
        // Every frame of a pickup of `to_join` frames, then the sections
        // above: the play's first block crosses the pickup's end. A pickup
        // shorter than 0.01 beat holds no region.
        const double pickup = at_frame(to_join, rate) * t.bpm / 60.0;
        const piece q = cycle_piece({{pickup, 2.0, 2.0}, 1.0e-7f, 0.0, 0.5}, t.bpm, t.rate);
        const script from_0{starting(0), {play_at(0)}};
        add({"a play from 0 at the stream's start", q, from_0, from_0, 0, 0.0,
             fresh_play::faded_in});
        const script later{starting(0), {play_at(1024)}};
        add({"a play from 0", q, later, later, 1024, 0.0, fresh_play::in_place});
    }
    return cases;
}

// A pause on the first frame of a section whose start rounds down to it:
// the published item is that section's, and prev() and next() count from it.
event_case pause_on_a_join(const timing& t)
{
    const int rate = t.rate;
    piece p = cycle_piece({{2.0, 2.0}, 1.0e-7f, 0.0, 0.5}, t.bpm, t.rate);
    // The second section's region starts a quarter beat in: at the pause
    // only the first one's sounds, and fades.
    auto second = p.a.sections[sid(2)];
    auto lane = *second.regions.find(tid(1));
    auto r = lane[0];
    r.start_time = 0.25;
    second.regions = second.regions.set(tid(1), lane.set(0, r));
    p.a.sections = p.a.sections.insert(second);
    const double a_end = 2.0 / t.bpm * 60.0;
    const std::int64_t join = frame_of(a_end, rate);
    auto params = growing();
    params.start_time = at_frame(join - 1000, rate);
    script playing{params, {play_at(0)}, {}, 4000};
    event_case c{"a pause on a join", p, playing, playing, 1000, at_frame(join, rate),
                 fresh_play::silence, true};
    c.with.calls.push_back({1000, [](host_player& h) { h.player.pause(); }});
    c.check = [a_end](const performed& out) {
        EXPECT_EQ(out.index, 1u);
        EXPECT_EQ(out.prev, 0.0);
        EXPECT_DOUBLE_EQ(out.next, 2.0 * a_end);
    };
    return c;
}

// A track muted, or silenced by another's solo, while it is silent: its next
// region, 5000 frames later, is not heard at all.
std::vector<event_case> silenced_in_silence(const timing& t)
{
    const int rate = t.rate;
    piece p = bypassed(piece{2});
    const double region_beats = 2.0;
    const std::int64_t region_at = frame_of(region_beats / t.bpm * 60.0, rate);
    p.a.bpm = t.bpm;
    p.section(1, 8.0, {{1, {make_region(1, region_beats, 0.5)}}, {2, {make_region(2, 0.0, 4.0)}}})
        .audio(1, ramp_audio(rate, 0.5f, 1e-6f, rate))
        .audio(2, ramp_audio(8 * rate, 0.125f, 1e-7f, rate));
    const std::int64_t lands = region_at - 5000;
    auto params = fixed_params();
    params.start_time = at_frame(lands - 1000, rate);
    const script playing{params, {play_at(0)}, {}, 1000 + 7000};
    std::vector<event_case> cases;
    for (const bool mute : {true, false}) {
        auto silenced = params;
        if (mute)
            silenced.mute = silenced.mute.insert(tid(1));
        else
            silenced.solo = silenced.solo.insert(tid(2));
        event_case c{mute ? "a mute in silence" : "a solo in silence", p, playing, playing, 1000,
                     at_frame(lands, rate), fresh_play::in_place};
        c.with.calls.push_back({1000, [silenced](host_player& h) { h.params.set(silenced); }});
        c.fresh_params = silenced;
        c.compared = 6500;
        cases.push_back(std::move(c));
    }
    return cases;
}

// One section that repeats, with a region that rings on into the next; while
// only the first item is generated, a move to its end, half way through the
// next one and further.
std::vector<event_case> jumps_past_the_timeline(const timing& t)
{
    const int rate = t.rate;
    const piece p = cycle_piece({{8.0}, 1.0e-7f, 0.0, 0.5}, t.bpm, t.rate);
    const double length = 8.0 / t.bpm * 60.0;
    std::vector<event_case> cases;
    for (const double times : {1.0, 1.5, 2.5}) {
        const double to = at_frame(frame_of(times * length, rate), rate);
        const script playing{growing(), {play_at(0)}, {}, 4000};
        event_case c{"a jump past the timeline to " + std::to_string(to) + " s", p, playing,
                     playing, 1000, to, fresh_play::faded_in, true};
        c.with.calls.push_back({1000, [to](host_player& h) {
                                    h.player.playhead.move(std::chrono::duration<double>{to});
                                }});
        cases.push_back(std::move(c));
    }
    return cases;
}

// Where a jump to `to` after 1000 frames of play lands: the end that the
// expansion it asks for reaches, from the timeline as it stands then.
double bounded_end(const piece& p, const audio::settings& st, double to)
{
    host_player h{p, st, growing()};
    h.r.start();
    h.player.play(false);
    for (std::int64_t done = 0; done < 1000; done += st.buffer_size)
        h.r.engine.step(std::min<std::int64_t>(st.buffer_size, 1000 - done));
    const auto grown = model::expand_timeline(p.a, h.timeline.get(), model::seconds{to + 1.0}, {});
    return grown.items.back().end.count();
}

// Jumps farther than one expansion reaches (as far as OSC may ask) land at
// the end it reached, as a fresh play from there over a timeline that
// already holds the place. Half-second sections at 120 bpm: every boundary
// is an exact sum, so both timelines have their boundaries on the same
// frames.
std::vector<event_case> jumps_beyond_one_expansion(const timing& t)
{
    const piece p = cycle_piece({{1.0}, 1.0e-7f, 0.0, 0.5}, 120.0, t.rate);
    const auto st = test_settings(2, t.block, t.rate);
    std::vector<event_case> cases;
    for (const double to : {1.0e4, 1.0e6, 1.0e9}) {
        const double lands = bounded_end(p, st, to);
        EXPECT_LT(lands, to);
        const script playing{growing(), {play_at(0)}, {}, 4000};
        event_case c{"a jump to " + std::to_string(to) + " s", p, playing, playing, 1000, lands,
                     fresh_play::faded_in, true};
        c.fresh_repeats = static_cast<std::size_t>(std::llround(lands / 0.5)) + 4;
        c.with.calls.push_back({1000, [to](host_player& h) {
                                    h.player.playhead.move(std::chrono::duration<double>{to});
                                }});
        // It sounds from its first block on, past the 4 ms it fades in over.
        c.check = [delay = chain_delay(t.rate), declick = t.rate * 4 / 1000,
                   block = t.block](const performed& out) {
            const auto from = static_cast<std::size_t>(1000 + delay + declick);
            const auto silent =
                std::count(out.left.begin() + static_cast<std::ptrdiff_t>(from),
                           out.left.begin() + static_cast<std::ptrdiff_t>(from + block), 0.0f);
            EXPECT_EQ(silent, 0);
        };
        cases.push_back(std::move(c));
    }
    return cases;
}

// A region of a one-beat section that lasts 0.938... s, so that its end
// falls within 1e-15 s of a half frame: a jump into its tail picks it up as
// an overhang, which ends it on the frame continuous play ends it on.
TEST(seams, an_overhang_a_jump_starts_ends_on_the_frame_continuous_play_ends_it)
{
    constexpr int rate = 48000;
    const std::int64_t delay = chain_delay(rate);
    piece p = cycle_piece({{2.0, 1.0, 2.0}, 1.0e-7f}, 120.0, rate);
    auto second = p.a.sections[sid(2)];
    auto lane = *second.regions.find(tid(1));
    auto r = lane[0];
    r.duration_raw = 0.9384270833333332;
    second.regions = second.regions.set(tid(1), lane.set(0, r));
    p.a.sections = p.a.sections.insert(second);
    p.audio(2, ramp_audio(rate, base(1), 1.0e-7f, rate));
    const auto st = test_settings(2, 512, rate);
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};

    // Both play from the second section's start, where the timeline already
    // reaches past the jump's target.
    auto params = growing();
    params.start_time = 1.0;
    const std::int64_t from = rate;    // 1 s
    const std::int64_t end = 93044;    // where continuous play ends the region
    const std::int64_t target = 81600; // 1.7 s, in the third section
    const auto continuous =
        perform(p, st, one_block, {params, {play_at(0)}, {}, end - from + 2000});
    const auto jumped =
        perform(p, st, one_block,
                {params,
                 {play_at(0), {1000, [](host_player& h) {
                                   h.player.playhead.move(std::chrono::duration<double>{1.7});
                               }}},
                 {},
                 1000 + end - target + 2000});
    ASSERT_NE(continuous.left[static_cast<std::size_t>(end - 1 - from + delay)],
              continuous.left[static_cast<std::size_t>(end - from + delay)]);
    const std::int64_t declick = rate * 4 / 1000;
    int wrong = 0;
    for (std::int64_t i = declick; i < end - target + 1000; ++i) {
        const float a = jumped.left[static_cast<std::size_t>(1000 + delay + i)];
        const float b = continuous.left[static_cast<std::size_t>(target - from + delay + i)];
        if (a != b && wrong++ < 5)
            ADD_FAILURE() << "frame " << target + i << " holds " << a << " after the jump, " << b
                          << " in continuous play";
    }
    EXPECT_EQ(wrong, 0);
}

TEST(seams, every_event_lands_once_as_a_fresh_play_from_there_under_every_step_schedule)
{
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    for (const auto& t : {timings[0], timings[1]}) {
        const std::int64_t delay = chain_delay(t.rate);
        const auto st = test_settings(2, t.block, t.rate);
        std::vector<event_case> cases;
        for (const std::int64_t to_join : {1, 100, 300})
            for (auto& c : events_before_a_join(t, to_join)) {
                c.name += ", " + std::to_string(to_join) + " frames before a join";
                cases.push_back(std::move(c));
            }
        cases.push_back(pause_on_a_join(t));
        for (auto& c : silenced_in_silence(t))
            cases.push_back(std::move(c));
        for (auto& c : jumps_past_the_timeline(t))
            cases.push_back(std::move(c));
        for (auto& c : jumps_beyond_one_expansion(t))
            cases.push_back(std::move(c));
        for (const auto& c : cases) {
            SCOPED_TRACE(name_of(t) + ": " + c.name);
            const auto reference = perform(c.p, st, one_block, c.with);
            c.check(reference);
            expect_lands_as_a_fresh_play(c, reference, st, delay);
            for (const auto& s : schedules()) {
                SCOPED_TRACE(s.name);
                const auto out = perform(c.p, st, s, c.with);
                EXPECT_TRUE(out.left == reference.left);
                EXPECT_TRUE(out.right == reference.right);
                c.check(out);
            }
        }
    }
}

// A resume within the 4 ms over which its pause fades out: what the pause
// fades and what the resume starts never sound louder together than
// continuous play, and from 4 ms on the resume is a fresh play in place,
// which continues where the pause stopped. 192 frames is the fade's length.
TEST(seams, a_resume_during_its_pauses_fade_is_never_louder_than_continuous_play)
{
    constexpr int rate = 48000;
    constexpr std::int64_t pause_at = 1000;
    const std::int64_t delay = chain_delay(rate);
    const std::int64_t declick = rate * 4 / 1000;
    const piece p = cycle_piece({{8.0}, 1.0e-7f}, 120.0, rate);
    const auto st = test_settings(2, 512, rate);
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    auto params = growing();
    params.start_time = 0.5;
    const performed continuous =
        perform(p, st, one_block, {params, {play_at(0)}, {}, pause_at + 2 * declick + 2000});
    const auto peak = [](const std::vector<float>& v, std::size_t n) {
        float m = 0.0f;
        for (std::size_t i = 0; i < std::min(n, v.size()); ++i)
            m = std::max(m, std::abs(v[i]));
        return m;
    };
    for (const std::int64_t pause : {1, 2, 50, 100, 150, 191, 192, 193}) {
        const std::int64_t resume_at = pause_at + pause;
        script sc{params,
                  {play_at(0), {pause_at, [](host_player& h) { h.player.pause(); }},
                   {resume_at, [](host_player& h) { h.player.resume(); }}},
                  {},
                  resume_at + declick + 2000};
        const performed out = perform(p, st, one_block, sc);
        SCOPED_TRACE(std::to_string(pause) + " frames of pause");
        const auto through = static_cast<std::size_t>(resume_at + declick + delay);
        EXPECT_LE(peak(out.left, through), peak(continuous.left, through));
        int wrong = 0;
        for (std::int64_t j = declick; j < declick + 1000; ++j) {
            const float a = out.left[static_cast<std::size_t>(resume_at + j + delay)];
            const float b = continuous.left[static_cast<std::size_t>(pause_at + j + delay)];
            if (a != b && wrong++ < 5)
                ADD_FAILURE() << j << " frames after the resume: " << a << ", in continuous play "
                              << b;
        }
        for (const auto& s : schedules()) {
            SCOPED_TRACE(s.name);
            EXPECT_TRUE(perform(p, st, s, sc).left == out.left);
        }
    }
}

// --- dynamic loops shorter than a block ----------------------------------------
//
// Every pass of a dynamic loop plays the choices the store drew for it: the
// first the next choices a play() switches to, each later one those drawn
// when the store answered the wrap before. Where the wraps fall in the
// blocks and steps changes no sample, and every wrap asks the store once.

// One section of four alternatives of one group, on four tracks, each a
// level of its own over the whole section: each pass sounds the one its
// choice holds.
piece alternatives_piece(int rate)
{
    piece p = bypassed(piece{4});
    std::vector<std::pair<std::uint64_t, std::vector<model::region>>> lanes;
    for (std::uint64_t k = 1; k <= 4; ++k) {
        auto r = make_region(k, 0.0, 4.0);
        r.group.value = 1;
        lanes.push_back({k, {r}});
        p.audio(k, ramp_audio(4 * rate + 4, base(k - 1), 0.0f, rate));
    }
    p.section(1, 8.0, lanes);
    return p;
}

// The region each pass plays, drawn as the store draws it: the play's new
// gesture, then one advance per pass; a pass plays the next choices of the
// state before its advance.
std::vector<std::uint64_t> passes_drawn(const piece& p, std::size_t passes)
{
    auto state = model::update(model::initial_timeline(util::random_engine{1}, p.a, sections({1})),
                               model::new_timeline_gesture_action{}, p.a);
    std::vector<std::uint64_t> out;
    for (std::size_t k = 0; k < passes; ++k) {
        const auto& chosen = state.next[0].regions;
        EXPECT_EQ(chosen.size(), 1u);
        for (std::uint64_t n = 1; n <= 4; ++n)
            if (chosen.count(rid(n)))
                out.push_back(n);
        state = model::update(std::move(state), model::rechoose_timeline_action{}, p.a);
    }
    return out;
}

TEST(seams, every_pass_of_a_short_dynamic_loop_plays_its_own_choice_at_every_block_size_and_step)
{
    constexpr int rate = 48000;
    const std::int64_t delay = chain_delay(rate);
    const piece p = alternatives_piece(rate);
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    for (const double millis : {5.0, 20.0, 50.0, 200.0}) {
        const std::int64_t loop = frame_of(millis / 1000.0, rate);
        // Two of the longest blocks, and six passes at least.
        const std::int64_t frames = std::max<std::int64_t>(2 * 8192, 6 * loop) + 1;
        const std::size_t passes = static_cast<std::size_t>((frames - 1) / loop) + 1;
        script sc{fixed_params(), {play_at(0)}, {}, frames};
        sc.params.dynamic = true;
        sc.params.start_time = 1.0;
        sc.params.loop_enabled = true;
        sc.params.loop_start_time = 1.0;
        sc.params.loop_duration = at_frame(loop, rate);
        const auto drawn = passes_drawn(p, passes);
        ASSERT_EQ(drawn.size(), passes);
        ASSERT_NE(std::count(drawn.begin(), drawn.end(), drawn[0]),
                  static_cast<std::ptrdiff_t>(passes));
        const performed reference = perform(p, test_settings(2, 64, rate), one_block, sc);
        // The play's request, then one per wrap.
        EXPECT_EQ(reference.advances, static_cast<int>(passes));
        // Past the wrap's 4 ms, only the pass's own alternative sounds.
        for (std::size_t k = 0; k + 1 < passes; ++k) {
            const auto last =
                static_cast<std::size_t>(static_cast<std::int64_t>(k + 1) * loop - 1 + delay);
            if (last >= reference.left.size())
                break;
            EXPECT_EQ(reference.left[last], base(drawn[k] - 1)) << millis << " ms, pass " << k;
        }
        // A standalone player's own store answers between the blocks too.
        {
            rig r{test_settings(2, 4096, rate)};
            standalone_arrangement_player player{r.engine, p.a,     sc.params,
                                                 sections({1}), p.cache, util::random_engine{1}};
            player.play(false);
            r.start();
            r.render(frames);
            EXPECT_TRUE(r.out(0) == prefix(reference.left, r.out(0).size())) << millis << " ms";
        }
        for (const std::int64_t block : {64, 512, 4096, 8192}) {
            const auto st = test_settings(2, block, rate);
            std::vector<schedule> all = schedules();
            all.push_back(one_block);
            for (const auto& s : all) {
                SCOPED_TRACE(std::to_string(millis) + " ms, blocks of " + std::to_string(block) +
                             ", " + s.name);
                // Steps of one frame cost a commit each: a few passes.
                script part = sc;
                if (s.beats > 0)
                    part.frames = std::min<std::int64_t>(frames, 3000);
                const auto out = perform(p, st, s, part);
                EXPECT_TRUE(out.left == prefix(reference.left, out.left.size()));
                EXPECT_EQ(out.advances, static_cast<int>((part.frames - 1) / loop + 1));
            }
        }
    }
}

// A bulk render starts as a play() does, with blocks of render_buffer_size
// frames: its first block may cross a join. Each version is the stepped
// render of its player under every schedule, and that of a host whose first
// step ends at the join.
struct bulk_case
{
    std::string name;
    piece p;
    render_source source;
    section_ids ids; // the sections the version's player plays
    double start;    // where it starts
    std::int64_t to_join;
};

std::vector<float> samples_of(const fs::path& path)
{
    return test::read_audio_file(path).samples;
}

// The version's player on an offline engine writing `path`, stepped by `s`
// with a step ending at `cut` (none at 0).
std::vector<float> version_in_steps(const fs::path& path, const bulk_case& c,
                                    const audio::settings& st, std::uint32_t seed,
                                    const schedule& s, std::int64_t cut, std::int64_t frames)
{
    audio::offline_io io;
    audio::settings out = st;
    out.device = path.string();
    out.buffer_size = render_buffer_size;
    out.in_channels = 0;
    audio::engine engine{io, store::constant{out}, [](audio::error_type, const std::string& text) {
                             ADD_FAILURE() << "audio error: " << text;
                         }};
    {
        model::playback_params params;
        params.start_time = c.start;
        params.loop_enabled = false;
        params.dynamic = true;
        params.expand = false;
        util::random_engine master{seed};
        standalone_arrangement_player player{engine, c.p.a,    params,
                                             c.ids,  c.p.cache, util::random_engine{master()}};
        player.play(false);
        engine.start();
        for (std::int64_t done = 0; done < frames;) {
            auto n = std::min(s.next(done, render_buffer_size), frames - done);
            if (cut > done)
                n = std::min(n, cut - done);
            engine.step(n);
            done += n;
        }
        engine.stop();
    }
    return samples_of(path);
}

struct bulk_seams : test::temp_dir_test
{
};

TEST_F(bulk_seams, a_version_whose_first_block_crosses_a_join_is_its_stepped_render)
{
    constexpr int rate = 48000;
    constexpr double bpm = 97.3;
    constexpr std::uint32_t seed = 7;
    const auto beats = [](double b) { return b / bpm * 60.0; };
    std::vector<bulk_case> cases;
    {
        // A pickup of a quarter beat, 7400 frames, whose region rings on.
        const piece p = cycle_piece({{0.25, 2.0}, 1.0e-7f, 0.0, 0.5}, bpm, rate);
        cases.push_back({"a pickup shorter than a block", p, sections({1, 2}), sections({1, 2}),
                         0.0, frame_of(beats(0.25), rate)});
    }
    {
        // A range that starts a sixteenth of a beat before a join.
        const piece p = cycle_piece({{2.0, 2.0}, 1.0e-7f, 0.0, 0.5}, bpm, rate);
        const auto timeline =
            model::initial_timeline(util::random_engine{3}, p.a, sections({1, 2}));
        const double from = beats(2.0 - 1.0 / 16.0);
        model::time_selection range;
        range.start = model::time_pos::from_seconds(timeline.items, model::seconds{from});
        range.end = model::time_pos::from_seconds(timeline.items, model::seconds{from + 1.0});
        const double start =
            model::time_range(timeline.items, model::selection{range}).first.count();
        cases.push_back({"a range that starts just before a join", p,
                         std::pair{timeline, model::selection{range}}, timeline.ids, start,
                         frame_of(beats(2.0), rate) - frame_of(start, rate)});
    }
    audio::settings st;
    st.sample_rate = rate;
    st.channels = 2;
    st.bit_depth = 32;
    const schedule one_block{"one block", [](std::int64_t, std::int64_t b) { return b; }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stem = (tmp / "bulk").string();
        {
            util::thread_pool_workers pool{1};
            host_store store{host_app{}, host_update, store::with_manual_event_loop{},
                             host_deps_of(pool)};
            render_bulk(1, stem, ".wav", store, c.p.a, c.p.cache, {}, c.source, st, seed);
            pool.join();
        }
        const auto bulk = samples_of(stem + ".wav");
        const auto frames = static_cast<std::int64_t>(bulk.size() / 2);
        ASSERT_GT(frames, c.to_join + render_buffer_size);
        // The first step ends at the join: its first block does not cross it.
        EXPECT_TRUE(version_in_steps(tmp / "cut.wav", c, st, seed, one_block, c.to_join, frames) ==
                    bulk);
        for (const auto& s : schedules()) {
            SCOPED_TRACE(s.name);
            const auto n = s.beats > 0 ? std::min(frame_of(beats(s.beats), rate), frames) : frames;
            const auto stepped = version_in_steps(tmp / "steps.wav", c, st, seed, s, 0, n);
            EXPECT_TRUE(stepped == prefix(bulk, static_cast<std::size_t>(2 * n)));
        }
    }
}

} // namespace
} // namespace osr::playback

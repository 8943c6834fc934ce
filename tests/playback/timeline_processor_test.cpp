#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/timeline/timeline_state.hpp"
#include "osr/playback/timeline_processor.hpp"
#include "osr/store/event_loop.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

struct seen
{
    std::int64_t offset, frames;
    double start, end;
    int flags;
    std::uint64_t index;
    double item_start;
    bool advances = false;
    bool on_next = false; // its choices are the state's next ones
};

// A timeline state over hand-made items, read without an engine.
struct timeline_bench
{
    std::shared_ptr<store::manual_event_loop> loop = std::make_shared<store::manual_event_loop>();
    std::shared_ptr<playhead_processor_state> ph = std::make_shared<playhead_processor_state>();
    std::shared_ptr<timeline_processor_state> s;

    explicit timeline_bench(std::vector<std::pair<double, double>> spans)
    {
        s = std::make_shared<timeline_processor_state>(store::context<model::timeline_state_action>{
            [](model::timeline_state_action) {}, loop});
        s->playhead = ph;
        for (auto [a, b] : spans) {
            model::timeline_item it;
            it.start = model::seconds{a};
            it.end = model::seconds{b};
            s->items = s->items.push_back(it);
            s->curr = s->curr.push_back({});
            s->next = s->next.push_back({});
        }
        ph->status = ph->last_status = play_status::playing;
    }

    std::vector<seen> steps(double p, std::int64_t n = 480, int rate = 48000)
    {
        ph->position = ph->last_position = p;
        audio::context ctx;
        ctx.sample_rate = rate;
        ctx.frames = n;
        std::vector<seen> out;
        step(*s, ctx, [&](timeline_step_t t) {
            out.push_back({t.offset.value, t.frames.value, t.start, t.end, t.flags, t.index,
                           t.item->start.count(), t.advances, t.choices == s->next});
            return true;
        });
        return out;
    }
};

TEST(timeline_step, a_block_across_an_item_boundary_is_cut_at_the_boundary)
{
    timeline_bench b{{{0.0, 1.0}, {1.0, 2.0}}};
    auto st = b.steps(0.995); // 0.005 s before the boundary: 240 frames
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].frames, 240);
    EXPECT_EQ(st[0].index, 0u);
    EXPECT_DOUBLE_EQ(st[0].end, 1.0);
    EXPECT_EQ(st[1].offset, 240);
    EXPECT_EQ(st[1].frames, 240);
    EXPECT_DOUBLE_EQ(st[1].start, 1.0);
    EXPECT_EQ(st[1].index, 1u);
}

TEST(timeline_step, positions_at_the_edges_of_the_timeline)
{
    timeline_bench b{{{0.5, 1.0}, {1.0, 2.0}}};
    auto at_end_of_first = b.steps(1.0);
    ASSERT_EQ(at_end_of_first.size(), 1u);
    EXPECT_EQ(at_end_of_first[0].index, 1u);

    auto before_first = b.steps(0.1);
    ASSERT_EQ(before_first.size(), 1u);
    EXPECT_EQ(before_first[0].index, 0u);
    EXPECT_EQ(before_first[0].frames, 480);
    EXPECT_DOUBLE_EQ(before_first[0].item_start, 0.5);

    auto past_last = b.steps(5.0);
    ASSERT_EQ(past_last.size(), 1u);
    EXPECT_EQ(past_last[0].index, 2u);
    EXPECT_DOUBLE_EQ(past_last[0].item_start, 1.0);
}

// Positions are whole frames: one within half a frame of a boundary is the
// boundary's frame, so the block lies whole in the next item instead of
// giving the ending item a frame that belongs to the next.
TEST(timeline_step, a_position_within_half_a_frame_of_a_boundary_is_on_its_frame)
{
    timeline_bench b{{{0.0, 1.0}, {1.0, 2.0}}};
    for (const double off : {-0.2, 0.2}) {
        SCOPED_TRACE(off);
        auto st = b.steps(1.0 + off / 48000);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].index, 1u);
        EXPECT_EQ(st[0].frames, 480);
        EXPECT_DOUBLE_EQ(st[0].start, 1.0);
        EXPECT_DOUBLE_EQ(st[0].end, 1.01);
    }
}

// A boundary between two frames belongs to the frame it rounds to, and the
// step that ends there and the one that starts there meet at that frame.
TEST(timeline_step, a_boundary_between_frames_is_cut_at_its_nearest_frame)
{
    const double boundary = 1.0 + 0.6 / 48000; // frame 48000.6 rounds to 48001
    timeline_bench b{{{0.0, boundary}, {boundary, 2.0}}};
    auto st = b.steps(1.0 - 100.0 / 48000);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].frames, 101);
    EXPECT_EQ(st[1].offset, 101);
    EXPECT_EQ(st[1].frames, 379);
    EXPECT_DOUBLE_EQ(st[1].start, 48001.0 / 48000);
    EXPECT_EQ(st[1].index, 1u);
}

TEST(timeline_step, no_items_give_one_fallback_step_with_the_default_item)
{
    timeline_bench b{{}};
    auto st = b.steps(3.0);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].frames, 480);
    EXPECT_EQ(st[0].index, 0u);
}

TEST(timeline_step, a_loop_wrap_restarts_the_walk_at_the_loop_start)
{
    timeline_bench b{{{0.0, 1.0}, {1.0, 2.0}, {2.0, 3.0}}};
    b.ph->params.loop_enabled = true;
    b.ph->params.loop_start_time = 0.5;
    b.ph->params.loop_duration = 2.0; // loop end 2.5
    b.s->index = 2;
    auto st = b.steps(2.495);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].index, 2u);
    EXPECT_EQ(st[0].frames, 240);
    EXPECT_EQ(st[1].flags, 2);
    EXPECT_EQ(st[1].index, 0u);
    EXPECT_DOUBLE_EQ(st[1].start, 0.5);
}

// A loop of 144 frames in a block of 480 wraps three times. The first wrap
// takes the next choices when the store has answered every request to
// advance them; the wraps after it in the block play that pass again, and
// with a request unanswered no wrap takes them: they are the ones already
// playing.
TEST(timeline_step, a_dynamic_wrap_takes_the_next_choices_once_they_are_drawn)
{
    struct row
    {
        std::int32_t unanswered;
        int takes; // the wrap that takes them, 0 for none
    };
    for (const row r : {row{0, 1}, row{1, 0}, row{3, 0}}) {
        SCOPED_TRACE(r.unanswered);
        timeline_bench b{{{0.0, 1.0}}};
        b.s->next = b.s->next.update(0, [](model::timeline_choice c) {
            c.regions = c.regions.insert(rid(77));
            return c;
        });
        b.ph->params.dynamic = true;
        b.ph->params.loop_enabled = true;
        b.ph->params.loop_start_time = 0.5;
        b.ph->params.loop_duration = 0.003;
        b.s->advances_unanswered = r.unanswered;
        const auto st = b.steps(0.5);
        ASSERT_EQ(st.size(), 4u);
        int wrap = 0;
        bool taken = false;
        for (const auto& x : st) {
            if (x.flags == 2)
                ++wrap;
            EXPECT_EQ(x.advances, x.flags == 2 && wrap == r.takes) << x.offset;
            taken = taken || x.advances;
            EXPECT_EQ(x.on_next, taken) << x.offset;
        }
        EXPECT_EQ(wrap, 3);
    }
}

TEST(timeline_step, not_playing_reports_item_zero)
{
    timeline_bench b{{{0.0, 1.0}, {1.0, 2.0}}};
    b.ph->status = play_status::paused;
    auto st = b.steps(1.5);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].flags, 3);
    EXPECT_EQ(st[0].index, 0u);
}

// A piece of one 4-beat section (2 s) whose timeline is generated on demand.
struct growing : ::testing::Test
{
    rig r{test_settings(2, 480, 48000)};
    piece p = [] {
        piece x;
        x.section(1, 4.0);
        model::form f = x.a.forms[id<model::form>(1)];
        f.start_probabilities = f.start_probabilities.set(sid(1), 100.0f);
        f.transition_probabilities = f.transition_probabilities.set({sid(1), sid(1)}, 100.0f);
        x.a.forms = x.a.forms.insert(f);
        return x;
    }();

    std::unique_ptr<standalone_arrangement_player> make(model::playback_params params,
                                                        std::initializer_list<std::uint64_t> ids)
    {
        return std::make_unique<standalone_arrangement_player>(r.engine, p.a, params, sections(ids),
                                                               p.cache, util::random_engine{7});
    }
};

TEST_F(growing, playing_towards_the_end_extends_the_timeline)
{
    auto params = fixed_params();
    params.expand = true;
    auto player = make(params, {1});
    r.start();
    player->play(false);
    r.render(48000 * 5);
    const auto& items = player->get().timeline.items;
    ASSERT_GE(items.size(), 3u);
    EXPECT_GE(items[items.size() - 1].end.count(), 5.0);
    EXPECT_GE(player->timeline.index.get(), 2u);
}

TEST_F(growing, a_start_past_what_one_expansion_reaches_lands_at_its_end)
{
    // One expansion places as many 2 s sections after the first as its bound
    // of work allows.
    const auto work = model::expansion_work(p.a, p.a.sections[sid(1)]);
    const std::size_t n = (model::max_expansion_work + work - 1) / work;
    const double reach = 2.0 + 2.0 * static_cast<double>(n);
    struct start_case
    {
        const char* name;
        double start;
        double position; // after one second; 0: at the end of the timeline
    };
    const start_case cases[] = {
        {"100 s", 100.0, 101.0},
        {"one expansion's reach, less a second", reach - 1.0, reach},
        {"just past that", reach + 1.0, 0.0},
        {"2^31 s", 2147483648.0, 0.0},
        {"1e9 s", 1e9, 0.0},
        {"1e300 s", 1e300, 0.0},
        {"infinite", std::numeric_limits<double>::infinity(), 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = fixed_params();
        params.expand = true;
        params.start_time = c.start;
        auto player = make(params, {1});
        if (!r.engine.running())
            r.start();
        player->play(false);
        r.render(48000);
        const auto& items = player->get().timeline.items;
        const double position = player->playhead.position.get().count();
        const double end = items[items.size() - 1].end.count();
        if (c.position > 0.0) {
            EXPECT_NEAR(position, c.position, 0.05);
        } else {
            // One bounded expansion, then the second played from its end.
            EXPECT_LE(items.size(), n + 4);
            EXPECT_NEAR(position, reach + 1.0, 0.05);
        }
        EXPECT_LE(position, end);
        player->stop();
    }
}

// A timeline processor over a state of the test's own, with a dispatch that
// counts the expansion requests.
struct requests : ::testing::Test
{
    rig r{test_settings(2, 480, 48000)};
    std::shared_ptr<store::manual_event_loop> loop = std::make_shared<store::manual_event_loop>();
    int expansions = 0;
    int rechoices = 0;
    bool answer = true;
    std::vector<store::promise> unanswered;
    store::state<model::playback_params, store::automatic_tag> params{[] {
        auto p = fixed_params();
        p.expand = true;
        return p;
    }()};

    store::context<model::timeline_state_action> context()
    {
        return {[this](model::timeline_state_action a) -> store::future {
                    if (a.index() == 1)
                        ++rechoices;
                    if (a.index() != 0)
                        return {};
                    ++expansions;
                    if (answer)
                        return {};
                    auto [p, f] = store::promise::with_loop(*loop);
                    unanswered.push_back(p);
                    return f;
                },
                loop};
    }
};

TEST_F(requests, a_processor_built_over_a_finished_timeline_asks_for_nothing)
{
    model::timeline_state done;
    done.done = true;
    store::state<model::timeline_state, store::automatic_tag> ts{done};
    playhead_processor ph{r.engine, params};
    timeline_processor tp{r.engine,
                          ph,
                          context(),
                          ts,
                          ts[&model::timeline_state::curr],
                          ts[&model::timeline_state::next]};
    r.start();
    ph.play();
    r.render(48000 * 3);
    EXPECT_EQ(expansions, 0);
}

TEST_F(requests, an_unanswered_expansion_is_asked_again)
{
    answer = false;
    store::state<model::timeline_state, store::automatic_tag> ts{model::timeline_state{}};
    playhead_processor ph{r.engine, params};
    timeline_processor tp{r.engine,
                          ph,
                          context(),
                          ts,
                          ts[&model::timeline_state::curr],
                          ts[&model::timeline_state::next]};
    r.start();
    ph.play();
    r.render(48000 / 2);
    EXPECT_EQ(expansions, 1);
    r.render(48000 * 3);
    EXPECT_GE(expansions, 3);
}

TEST_F(requests, each_loop_wrap_in_dynamic_mode_switches_to_the_next_choices)
{
    piece x;
    x.section(1, 4.0, {{1, {make_region(1, 0.0, 1.0)}}});
    auto state = model::initial_timeline(util::random_engine{1}, x.a, sections({1, 1}));
    // Tell the two choices apart: the next ones name a region of their own.
    state.next = state.next.update(0, [](model::timeline_choice c) {
        c.regions = c.regions.insert(rid(77));
        return c;
    });
    store::state<model::timeline_state, store::automatic_tag> ts{state};
    auto p = fixed_params();
    p.dynamic = true;
    p.loop_enabled = true;
    p.loop_start_time = 0.0;
    p.loop_duration = 0.5; // a wrap every 0.5 s
    params.set(p);
    playhead_processor ph{r.engine, params};
    timeline_processor tp{r.engine,
                          ph,
                          context(),
                          ts,
                          ts[&model::timeline_state::curr],
                          ts[&model::timeline_state::next]};
    r.start();
    ph.play();
    r.render(48000 * 2 + 480 * 4);
    EXPECT_GE(rechoices, 3);
    EXPECT_LE(rechoices, 5);
    EXPECT_TRUE(tp.state()->curr[0].regions.count(rid(77)));
}

// A store that does not answer a request to advance the choices: the wraps
// after it play the pass again and ask nothing, until the request counts as
// lost.
TEST_F(requests, an_unanswered_advance_holds_the_wraps_after_it_until_it_counts_as_lost)
{
    piece x;
    x.section(1, 8.0, {{1, {make_region(1, 0.0, 1.0)}}});
    store::state<model::timeline_state, store::automatic_tag> ts{
        model::initial_timeline(util::random_engine{1}, x.a, sections({1}))};
    auto p = fixed_params();
    p.dynamic = true;
    p.loop_enabled = true;
    p.loop_start_time = 0.0;
    p.loop_duration = 0.05; // a wrap every 2400 frames
    params.set(p);
    playhead_processor ph{r.engine, params};
    int advances = 0;
    std::vector<store::promise> held;
    timeline_processor tp{r.engine,
                          ph,
                          {[&](model::timeline_state_action a) -> store::future {
                               if (a.index() != 1)
                                   return {};
                               ++advances;
                               auto [pr, f] = store::promise::with_loop(*loop);
                               held.push_back(pr);
                               return f;
                           },
                           loop},
                          ts,
                          ts[&model::timeline_state::curr],
                          ts[&model::timeline_state::next]};
    r.start();
    ph.play();
    r.render(48000 / 2); // ten wraps
    EXPECT_EQ(advances, 1);
    EXPECT_EQ(tp.state()->advances_unanswered, 1);
    r.render(48000); // past expansion_retry_seconds
    EXPECT_EQ(advances, 2);

    // An answer lets the next wrap ask again.
    held.back()();
    r.render(2400 * 2);
    EXPECT_EQ(advances, 3);

    // A re-choice while that one is unanswered starts on the choices the
    // wrap took, asks nothing, and completes.
    bool completed = false;
    tp.rechoose().then([&] { completed = true; });
    r.render(480);
    EXPECT_EQ(advances, 3);
    EXPECT_TRUE(completed);
    EXPECT_EQ(tp.index.get(), 0u);
}

TEST_F(requests, one_expansion_in_flight_at_a_time)
{
    store::state<model::timeline_state, store::automatic_tag> ts{model::timeline_state{}};
    answer = false;
    playhead_processor ph{r.engine, params};
    timeline_processor tp{r.engine,
                          ph,
                          context(),
                          ts,
                          ts[&model::timeline_state::curr],
                          ts[&model::timeline_state::next]};
    r.start();
    ph.play();
    r.render(48000 / 2);
    EXPECT_EQ(expansions, 1);
}

} // namespace
} // namespace osr::playback

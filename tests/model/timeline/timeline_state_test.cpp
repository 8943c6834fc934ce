/*
 * Pins down how timelines are generated: expand_timeline places sections by drawing from the form,
 * choose_section picks the next one, and generate_timeline_ids yields bare ids with their length.
 * Section lengths follow from beats and tempo, so 8 beats at 120 bpm give 4 s, and the expected
 * times build on that. Several tests count engine outputs, because one draw more or less shifts
 * the later choices of a seeded piece. The last group feeds in missing sections, zero lengths, bad
 * tempos and unbounded durations, where generation has to stop by itself.
 */
#include "osr/model/timeline/timeline_state.hpp"

#include "builders.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace osr::model {
namespace {

using namespace testing;

// The three flags in order: place the last section again, start over when the form ends, and pick
// a random form when starting over.
constexpr timeline_generation_options plain{};
constexpr timeline_generation_options repeat{true, false, false};
constexpr timeline_generation_options on_end{false, true, false};
constexpr timeline_generation_options on_end_random{false, true, true};

// Sections 1 -> 2 -> 3 -> end, each 8 beats (4 s) at 120 bpm, with regions.
arrangement_builder linear_piece()
{
    // Each section has a single way on, so the ids of this piece do not depend on the seed.
    // Section 0 stands for the end.
    arrangement_builder b;
    for (std::uint64_t n = 1; n <= 3; ++n) {
        b.add_section(n, 8, {{1, make_lane({make_region(n * 10, 0, 1, 50.0f)})}});
    }
    b.start(1, 100.0f).transition(1, 2, 100.0f).transition(2, 3, 100.0f).transition(3, 0, 100.0f);
    return b;
}

// Holds no items even if the arrangement has a timeline, so the next expansion begins with a start
// draw. With the default engine, tests can count outputs from util::random_engine{}.
timeline_state empty_state(const arrangement& a, util::random_engine engine = {})
{
    return initial_timeline(engine, a, {});
}

TEST(timeline_state, an_initial_timeline_of_no_sections_is_empty)
{
    auto b = linear_piece();
    const util::random_engine engine{77u};
    const auto state = initial_timeline(engine, b, {});
    EXPECT_TRUE(state.ids.empty());
    EXPECT_TRUE(state.items.empty());
    EXPECT_TRUE(state.curr.empty());
    EXPECT_TRUE(state.next.empty());
    EXPECT_EQ(state.form, b.a.current_form);
    EXPECT_FALSE(state.done);
    EXPECT_TRUE(state.gesture.is_nil());
    EXPECT_EQ(state.generator, engine);
}

TEST(timeline_state, an_initial_timeline_draws_current_before_next)
{
    auto b = linear_piece();
    b.timeline({1, 2, 3});
    const util::random_engine engine{3u};
    const auto state = initial_timeline(engine, b);
    EXPECT_EQ(state, initial_timeline(engine, b));
    // Replays the draws by hand on a copy of the engine: current choices for all items first, then
    // the next ones. Interleaving them item by item would hand the same outputs to other choices.
    auto check = engine;
    const auto items = make_timeline_items(b, b.a.timeline.ids);
    const auto curr = make_timeline_choices(check, items);
    const auto next = make_timeline_choices(check, items);
    EXPECT_EQ(state.curr, curr);
    EXPECT_EQ(state.next, next);
    EXPECT_EQ(state.generator, check);
    EXPECT_EQ(state.ids, b.a.timeline.ids);
}

TEST(timeline_state, expanding_an_empty_timeline_to_zero_places_one_section)
{
    auto b = linear_piece();
    // An empty timeline gets its first section even though the requested duration is already
    // reached.
    const auto state = expand_timeline(b, empty_state(b), seconds{0.0}, plain);
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.ids[0], sid(1));
    EXPECT_EQ(state.curr.size(), 1u);
    EXPECT_EQ(state.next.size(), 1u);
    EXPECT_FALSE(state.done);
}

TEST(timeline_state, expansion_stops_at_the_duration_and_at_the_end_of_the_form)
{
    auto b = linear_piece();
    auto state = expand_timeline(b, empty_state(b), seconds{4.0}, plain);
    ASSERT_EQ(state.items.size(), 1u);
    // The last item ends exactly at the duration: nothing more.
    const auto same = expand_timeline(b, state, seconds{4.0}, plain);
    EXPECT_EQ(same, state);
    // The timeline ends at 4.0, short of 4.5, so section 2 is placed whole and the end moves to
    // 8.0. Expansion overshoots rather than cutting a section.
    state = expand_timeline(b, state, seconds{4.5}, plain);
    EXPECT_EQ(state.items.size(), 2u);
    state = expand_timeline(b, state, seconds{100.0}, plain);
    EXPECT_EQ(state.ids, ids_of({1, 2, 3}));
    EXPECT_TRUE(state.done);
    EXPECT_EQ(state.items[2].end.count(), 12.0);
    // Done: unchanged and nothing drawn.
    EXPECT_EQ(expand_timeline(b, state, seconds{1000.0}, plain), state);
}

TEST(timeline_state, expanding_by_a_missing_section_leaves_the_state_unchanged)
{
    auto b = linear_piece();
    const auto state = empty_state(b);
    EXPECT_EQ(expand_timeline(b, state, sid(42)), state);
    // A section whose own tempo is zero has no usable length and is refused in the same way as an
    // unknown id.
    b.add_section(5, 4, {}, 0.0);
    EXPECT_EQ(expand_timeline(b, state, sid(5)), state);
}

TEST(timeline_state, expanding_by_one_section_carries_the_overhangs)
{
    arrangement_builder b;
    // Section 1 lasts 4 beats, 2 s, and its region starts inside it but sounds on past its end.
    // The second item lists that region as an overhang, with the index of the item it came from.
    b.add_section(1, 4, {{1, make_lane({make_region(1, 2, 2)})}}).add_section(2, 4);
    auto state = empty_state(b);
    state = expand_timeline(b, state, sid(1));
    state = expand_timeline(b, state, sid(2));
    ASSERT_EQ(state.items.size(), 2u);
    EXPECT_EQ(state.items[1].start.count(), 2.0);
    ASSERT_EQ(state.items[1].overhangs.size(), 1u);
    EXPECT_EQ(state.items[1].overhangs[0].end.count(), 3.0);
    EXPECT_EQ(state.items[1].overhangs[0].item_index, 0u);
}

TEST(timeline_state, a_form_without_starts_ends_generation)
{
    arrangement_builder b;
    b.add_section(1, 4).add_form(2).add_form(3);
    // Without repeat_on_end: one start draw, no section.
    util::random_engine engine;
    // The start draw is taken even though the form lists no starts, so the count is 1 and not 0.
    const auto once = choose_section(engine, b, {}, fid(1), plain);
    EXPECT_FALSE(once.section);
    EXPECT_EQ(once.form, fid(1));
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 1);
    // With repeat_on_end and several forms: started twice.
    util::random_engine twice;
    EXPECT_FALSE(choose_section(twice, b, {}, fid(1), on_end).section);
    // One output per start. A restart that is not random picks no form, so no form draw is added.
    EXPECT_EQ(outputs_between(util::random_engine{}, twice), 2);

    const auto state = expand_timeline(b, empty_state(b), seconds{10.0}, plain);
    EXPECT_TRUE(state.done);
    EXPECT_TRUE(state.items.empty());
}

// Starting over needs more than one form: with a single form the choice ends after the first start
// draw, even with on_end.
TEST(timeline_state, a_single_form_is_not_started_again)
{
    arrangement_builder b;
    b.add_section(1, 4);
    util::random_engine engine;
    EXPECT_FALSE(choose_section(engine, b, {}, fid(1), on_end).section);
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 1);
}

TEST(timeline_state, random_forms_are_each_tried_once)
{
    arrangement_builder b;
    b.add_section(1, 4).add_form(2).add_form(3);
    util::random_engine engine;
    const auto c = choose_section(engine, b, {}, fid(1), on_end_random);
    EXPECT_FALSE(c.section);
    // Three passes of a form draw (2 outputs) and a start draw (1 output).
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 9);
    EXPECT_NE(c.form, uuid_for<form>{});
}

TEST(timeline_state, repeat_on_end_starts_the_form_again)
{
    auto b = linear_piece();
    b.add_form(2);
    auto state = expand_timeline(b, empty_state(b), seconds{20.0}, on_end);
    EXPECT_FALSE(state.done);
    EXPECT_EQ(state.ids, ids_of({1, 2, 3, 1, 2}));
}

TEST(timeline_state, repeat_places_the_same_section_again)
{
    auto b = linear_piece();
    auto state = expand_timeline(b, empty_state(b), seconds{0.0}, plain);
    state = expand_timeline(b, state, seconds{16.0}, repeat);
    EXPECT_EQ(state.ids, ids_of({1, 1, 1, 1}));
}

TEST(timeline_state, choose_next_form_with_every_form_tried_takes_two_outputs)
{
    util::random_engine engine;
    const persist::flex_vector<uuid_for<form>> order{fid(1), fid(2)};
    // Two outputs are spent even when nothing is left to choose, so the cost of a form draw does
    // not depend on how many forms remain.
    const auto tried = persist::set<uuid_for<form>>{}.insert(fid(1)).insert(fid(2));
    EXPECT_FALSE(choose_next_form(engine, order, tried));
    EXPECT_EQ(outputs_between(util::random_engine{}, engine), 2);
    // Only one untried: always that one.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(choose_next_form(engine, order, persist::set<uuid_for<form>>{}.insert(fid(1))),
                  fid(2));
    }
}

TEST(timeline_state, generated_ids_fit_the_duration)
{
    auto b = linear_piece();
    util::random_engine engine;
    // Unlike expand_timeline, this keeps only sections that fit whole: 3.9 s is shorter than the
    // first 4 s, and 11.0 s takes two because the third would end at 12.0.
    const auto [none, zero] = generate_timeline_ids(engine, b, seconds{3.9});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(zero.count(), 0.0);
    const auto [whole, length] = generate_timeline_ids(engine, b, seconds{12.0});
    EXPECT_EQ(whole, ids_of({1, 2, 3}));
    EXPECT_EQ(length.count(), 12.0);
    const auto [two, eight] = generate_timeline_ids(engine, b, seconds{11.0});
    EXPECT_EQ(two, ids_of({1, 2}));
    EXPECT_EQ(eight.count(), 8.0);
    // Adds up section lengths whatever the form allows: four times 4 s. An unknown id throws here,
    // while expansion leaves such a section out.
    EXPECT_EQ(timeline_ids_length(b, ids_of({1, 2, 3, 1})).count(), 16.0);
    EXPECT_EQ(timeline_ids_length(b, {}).count(), 0.0);
    EXPECT_THROW(timeline_ids_length(b, ids_of({9})), std::out_of_range);
}

// Golden sequence: a branching piece expanded from a fixed seed. The values
// are those this library has always produced; a change here changes every
// stored piece.
TEST(timeline_state, golden_expansion_from_a_fixed_seed)
{
    arrangement_builder b;
    for (std::uint64_t n = 1; n <= 4; ++n) {
        // Section n has 4n beats, which is 2n s. Each track holds one free region and one from
        // group 2, so both kinds shape the sequence.
        b.add_section(n, 4 * n,
                      {{1, make_lane({make_region(n * 10, 0, 1, 50.0f),
                                      grouped(make_region(n * 10 + 1, 1, 1, 70.0f), 2)})},
                       {2, make_lane({grouped(make_region(n * 10 + 2, 0, 1, 30.0f), 2),
                                      make_region(n * 10 + 3, 2, 1, 90.0f)})}});
    }
    b.start(1, 50.0f).start(3, 50.0f);
    b.transition(1, 2, 30.0f).transition(1, 3, 30.0f).transition(1, 0, 5.0f);
    b.transition(2, 4, 60.0f).transition(2, 1, 40.0f);
    b.transition(3, 1, 50.0f).transition(3, 4, 50.0f);
    b.transition(4, 1, 20.0f)
        .transition(4, 2, 20.0f)
        .transition(4, 3, 20.0f)
        .transition(4, 0, 1.0f);

    const auto state =
        expand_timeline(b, empty_state(b, util::random_engine{20240601u}), seconds{120.0}, plain);
    std::vector<std::uint64_t> sections;
    std::vector<std::size_t> sounding;
    for (std::size_t k = 0; k < state.items.size(); ++k) {
        sections.push_back(state.ids[k].w0);
        // Packs two counts into one number: 23 means two regions in the current choice and three
        // in the next. The digits stay apart because an item has only four regions.
        sounding.push_back(state.curr[k].regions.size() * 10 + state.next[k].regions.size());
    }
    const auto text = static_cast<std::string>(state.generator);
    const auto tail = text.substr(text.rfind(' ') + 1);
    // The section numbers add up to 60, which is 120 s at 2n s each, so the last item ends exactly
    // at the requested duration and the form is not done.
    EXPECT_EQ(sections, (std::vector<std::uint64_t>{1, 3, 4, 2, 4, 1, 3, 4, 3, 4, 2,
                                                    1, 3, 1, 3, 4, 2, 4, 1, 3, 4, 3}));
    EXPECT_EQ(sounding, (std::vector<std::size_t>{22, 33, 23, 21, 22, 32, 22, 22, 22, 32, 23,
                                                  11, 33, 32, 33, 32, 23, 33, 22, 22, 32, 21}));
    EXPECT_EQ(tail, "191");
    EXPECT_FALSE(state.done);
}

// --- generation always ends ------------------------------------------------

TEST(timeline_state, starts_naming_only_removed_sections_end_generation)
{
    arrangement_builder b;
    b.add_section(1, 4).start(7, 100.0f).start(8, 50.0f);
    const auto state = expand_timeline(b, empty_state(b), seconds{60.0}, plain);
    EXPECT_TRUE(state.done);
    EXPECT_TRUE(state.items.empty());
    // Each draw names a section that does not exist and is drawn again, at one output per try,
    // until the limit of consecutive redraws ends generation.
    EXPECT_EQ(outputs_between(util::random_engine{}, state.generator),
              static_cast<long>(max_consecutive_redraws));

    util::random_engine engine;
    const auto [ids, length] = generate_timeline_ids(engine, b, seconds{60.0});
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(length.count(), 0.0);
}

TEST(timeline_state, a_removed_section_among_others_is_skipped)
{
    auto b = linear_piece();
    b.start(9, 100.0f); // half of the starts name a section that is gone
    const auto state = expand_timeline(b, empty_state(b), seconds{12.0}, plain);
    EXPECT_EQ(state.ids, ids_of({1, 2, 3}));
}

TEST(timeline_state, zero_length_sections_with_repeat_end_generation)
{
    arrangement_builder b;
    b.add_section(1, 0).start(1, 100.0f);
    // The end stays at 0.0 and cannot reach 10 s, so it is the limit on consecutive empty sections
    // that stops the repeat.
    const auto state = expand_timeline(b, empty_state(b), seconds{10.0}, repeat);
    EXPECT_TRUE(state.done);
    EXPECT_EQ(state.items.size(), max_consecutive_empty_sections);
    EXPECT_EQ(state.items.back().end.count(), 0.0);
}

TEST(timeline_state, a_cycle_of_zero_length_sections_ends_generation)
{
    arrangement_builder b;
    b.add_section(1, 0).add_section(2, 0).start(1, 100.0f);
    b.transition(1, 2, 100.0f).transition(2, 1, 100.0f);
    const auto state = expand_timeline(b, empty_state(b), seconds{10.0}, plain);
    EXPECT_TRUE(state.done);
    EXPECT_EQ(state.items.size(), max_consecutive_empty_sections);

    util::random_engine engine;
    const auto [ids, length] = generate_timeline_ids(engine, b, seconds{10.0});
    EXPECT_LT(ids.size(), max_consecutive_empty_sections);
    EXPECT_EQ(length.count(), 0.0);
}

TEST(timeline_state, a_tempo_that_is_not_positive_ends_generation)
{
    // NaN needs its own case: ordered comparisons with it are false, so a test for bpm <= 0 alone
    // would let it through.
    for (const double bpm : {0.0, -60.0, std::numeric_limits<double>::quiet_NaN()}) {
        arrangement_builder b;
        b.add_section(1, 4).start(1, 100.0f).transition(1, 1, 100.0f);
        b.a.bpm = bpm;
        const auto state = expand_timeline(b, empty_state(b), seconds{10.0}, plain);
        EXPECT_TRUE(state.done);
        EXPECT_TRUE(state.items.empty());

        util::random_engine engine;
        const auto [ids, length] = generate_timeline_ids(engine, b, seconds{10.0});
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(length.count(), 0.0);
    }
}

TEST(timeline_state, a_section_with_its_own_bad_tempo_is_skipped)
{
    arrangement_builder b;
    // Section 2 brings its own tempo of -10. Draws that pick it are repeated, so section 1 follows
    // itself until 20 s are reached.
    b.add_section(1, 4).add_section(2, 4, {}, -10.0).start(1, 100.0f);
    b.transition(1, 2, 50.0f).transition(1, 1, 50.0f);
    const auto state = expand_timeline(b, empty_state(b), seconds{20.0}, plain);
    EXPECT_FALSE(state.done);
    for (const auto& id : state.ids) {
        EXPECT_EQ(id, sid(1));
    }
    EXPECT_GE(state.items.back().end.count(), 20.0);
}

TEST(timeline_state, unbounded_durations_do_not_grow_for_ever)
{
    auto b = linear_piece();
    b.transition(3, 1, 100.0f).transition(3, 0, 0.0f); // an endless cycle
    // Neither value can serve as a target: no end reaches infinity, and ordered comparisons with
    // NaN are false. Expansion places one section, as for a zero duration, and the generated list
    // stays empty.
    for (const double d :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        const auto state = expand_timeline(b, empty_state(b), seconds{d}, plain);
        EXPECT_EQ(state.items.size(), 1u);
        util::random_engine engine;
        EXPECT_TRUE(generate_timeline_ids(engine, b, seconds{d}).first.empty());
    }
}

TEST(timeline_state, a_form_that_is_gone_reads_as_an_empty_form)
{
    auto b = linear_piece();
    util::random_engine engine;
    EXPECT_FALSE(choose_section(engine, b, {}, fid(99), plain).section);
    auto state = empty_state(b);
    // Expansion follows the form stored in the state, not the arrangement's current form, so the
    // id is planted there.
    state.form = fid(99);
    state = expand_timeline(b, state, seconds{10.0}, plain);
    EXPECT_TRUE(state.done);
    // With random forms the timeline recovers through an existing form.
    auto recovering = empty_state(b);
    recovering.form = fid(99);
    recovering = expand_timeline(b, recovering, seconds{12.0}, on_end_random);
    EXPECT_EQ(recovering.ids, ids_of({1, 2, 3}));

    // generate_timeline_ids takes no state and reads the arrangement's current form instead.
    b.a.current_form = fid(99);
    util::random_engine e2;
    EXPECT_TRUE(generate_timeline_ids(e2, b, seconds{10.0}).first.empty());
}

} // namespace
} // namespace osr::model

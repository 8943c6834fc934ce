/*
 * Checks what update returns for arrangement actions: tempo and signature, global values, audio
 * files, tracks, sections, regions and the timeline. Update leaves its argument alone and returns
 * a new arrangement, so tests compare the result with the input, and equality with the input means
 * that nothing happened, not even a random draw. Many tests also check that removing or adding an
 * item updates each place that refers to it. Input that does not fit is either ignored or answered
 * with std::out_of_range, depending on the action.
 */
#include "builders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace osr::model {
namespace {

using testing::make_arrangement;

// The numbers are positions in the timeline, not ids, so a section that appears twice there has
// two of them.
persist::set<std::size_t> at(std::initializer_list<std::size_t> v)
{
    persist::set<std::size_t> s;
    for (auto i : v) {
        s = s.insert(i);
    }
    return s;
}

// Three sections on the timeline: 0 unlocked, 1 locked at 90 bpm and 3/4, 2 unlocked.
arrangement tempo_fixture()
{
    auto a = make_arrangement(1, 3);
    // A section counts as locked when it holds its own value. Sections 0 and 2 hold none and
    // follow the arrangement.
    a.sections = a.sections.update(a.section_order[1], [](section s) {
        s.bpm = 90.0;
        s.signature = signature{3, 4};
        return s;
    });
    return a;
}

TEST(reducer, bpm_without_indices_changes_only_the_arrangement)
{
    const auto a = tempo_fixture();
    const auto b = update(a, change_bpm_action{140.0, {}});
    EXPECT_EQ(b.bpm, 140.0);
    EXPECT_EQ(b.sections, a.sections);
}

TEST(reducer, bpm_of_locked_sections_only)
{
    const auto a = tempo_fixture();
    // Every named section is locked, so the new tempo goes into the section and the arrangement
    // keeps its own.
    const auto b = update(a, change_bpm_action{100.0, at({1})});
    EXPECT_EQ(b.bpm, a.bpm);
    EXPECT_EQ(b.sections.at(a.section_order[1]).bpm, 100.0);
}

TEST(reducer, bpm_with_an_unlocked_section_changes_the_arrangement_too)
{
    const auto a = tempo_fixture();
    // Section 0 has no tempo of its own, so it can only follow if the arrangement changes. Section
    // 2 is not named but follows as well, because it is unlocked too.
    const auto b = update(a, change_bpm_action{100.0, at({0, 1})});
    EXPECT_EQ(b.bpm, 100.0);
    EXPECT_EQ(b.sections.at(a.section_order[1]).bpm, 100.0);
    // Changing the tempo must not lock the section: it still holds no value afterwards.
    EXPECT_FALSE(b.sections.at(a.section_order[0]).bpm.has_value());
}

TEST(reducer, bpm_index_past_the_timeline_throws)
{
    // The timeline has positions 0 to 2, so 3 is the first one past the end.
    EXPECT_THROW(update(tempo_fixture(), change_bpm_action{100.0, at({3})}), std::out_of_range);
}

class unusable_bpm : public ::testing::TestWithParam<double>
{
};

// Such tempi would make timeline generation spin forever.
TEST_P(unusable_bpm, is_ignored)
{
    const auto a = tempo_fixture();
    EXPECT_EQ(update(a, change_bpm_action{GetParam(), {}}), a);
    // The whole action is dropped. The locked section 1 keeps its 90 bpm just as the arrangement
    // keeps its tempo.
    EXPECT_EQ(update(a, change_bpm_action{GetParam(), at({0, 1})}), a);
}

// NaN needs its own case because it compares false with every number, so a test like bpm <= 0
// would let it through.
INSTANTIATE_TEST_SUITE_P(reducer, unusable_bpm,
                         ::testing::Values(0.0, -120.0, std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()));

TEST(reducer, signature_follows_the_same_rule)
{
    const auto a = tempo_fixture();
    // Position 1 is locked, so only the section changes. Position 2 below is unlocked, so there
    // the arrangement changes.
    const auto b = update(a, change_signature_action{signature{6, 8}, at({1})});
    EXPECT_EQ(b.signature, a.signature);
    EXPECT_EQ(b.sections.at(a.section_order[1]).signature, (signature{6, 8}));
    const auto c = update(a, change_signature_action{signature{5, 4}, at({2})});
    EXPECT_EQ(c.signature, (signature{5, 4}));
}

TEST(reducer, locks)
{
    auto a = tempo_fixture();
    // A tempo different from the 90 of section 1 makes it visible whether a lock copied the value
    // or kept the old one.
    a.bpm = 130.0;
    // Locking an already locked section keeps its tempo; locking copies the
    // arrangement's tempo as it was before the action.
    const auto b = update(a, change_bpm_lock_action{true, at({0, 1})});
    EXPECT_EQ(b.sections.at(a.section_order[0]).bpm, 130.0);
    EXPECT_EQ(b.sections.at(a.section_order[1]).bpm, 90.0);
    // Unlocking drops the section's own tempo, and from then on it follows the arrangement.
    const auto c = update(b, change_bpm_lock_action{false, at({1})});
    EXPECT_FALSE(c.sections.at(a.section_order[1]).bpm.has_value());

    // The signature lock works alike: locking copies the arrangement's signature into the section,
    // and unlocking clears it.
    const auto d = update(a, change_signature_lock_action{true, at({2})});
    EXPECT_EQ(d.sections.at(a.section_order[2]).signature, a.signature);
    const auto e = update(a, change_signature_lock_action{false, at({1})});
    EXPECT_FALSE(e.sections.at(a.section_order[1]).signature.has_value());
    EXPECT_THROW(update(a, change_signature_lock_action{true, at({9})}), std::out_of_range);
}

TEST(reducer, globals)
{
    const auto a = make_arrangement(0, 0);
    auto b = update(a, change_master_gain_action{2.5f});
    // The master panning is stored as given, even outside the range of -1 to 1 that changes to
    // several tracks are held to.
    b = update(b, change_master_panning_action{-3.0f});
    b = update(b, change_artist_name_action{"Someone"});
    b = update(b, change_track_title_action{"Tune"});
    EXPECT_EQ(b.master_gain, 2.5f);
    EXPECT_EQ(b.master_panning, -3.0f);
    EXPECT_EQ(b.meta.artist_name, "Someone");
    EXPECT_EQ(b.meta.track_title, "Tune");
}

TEST(reducer, audio_files_stay_in_step_with_their_order)
{
    auto a = make_arrangement(0, 0);
    const auto gen = a.generator;
    a = update(a, add_audio_action{"a.wav"});
    a = update(a, add_audio_action{"a.wav"}); // existing path: nothing drawn
    ASSERT_EQ(a.audio_file_order.size(), 1u);
    // Two adds but only four draws: the second finds the path already present and needs no new id.
    auto drawn = gen;
    drawn.discard(4);
    EXPECT_EQ(a.generator, drawn);
    const auto first = a.audio_file_order[0];

    const uuid_for<audio_file_tag> rec{77, 8};
    a = update(a, add_recorded_audio_action{rec, "rec.wav"});
    // A recording brings its own id. Sending that id again replaces the path and must not add a
    // second entry to the order.
    a = update(a, add_recorded_audio_action{rec, "rec2.wav"});
    EXPECT_EQ(a.audio_file_order.size(), 2u);
    EXPECT_EQ(a.audio_files.at(rec), "rec2.wav");

    // Relinking changes the path under the same id, so whatever refers to the file by id stays
    // valid.
    a = update(a, relink_audio_action{first, "moved.wav"});
    EXPECT_EQ(a.audio_files.at(first), "moved.wav");

    // Unknown identifiers are not relinked into the table behind the order's back.
    const uuid_for<audio_file_tag> unknown{99, 8};
    const auto before = a;
    EXPECT_EQ(update(a, relink_audio_action{unknown, "x.wav"}), before);
    relink_audio_files_action many;
    many.paths = many.paths.set(unknown, {"x", "y"});
    // The second path of the pair is the new one. The known id is relinked although an unknown id
    // sits in the same action.
    many.paths = many.paths.set(rec, {"rec2.wav", "r.wav"});
    a = update(a, many);
    EXPECT_EQ(a.audio_files.count(unknown), 0u);
    EXPECT_EQ(a.audio_files.at(rec), "r.wav");
    EXPECT_EQ(a.audio_files.size(), a.audio_file_order.size());

    a = update(a, remove_audio_action{first});
    // The id leaves the table and the order together, and the recording keeps its place.
    EXPECT_EQ(a.audio_file_order, (persist::flex_vector<uuid_for<audio_file_tag>>{rec}));
    EXPECT_EQ(a.audio_files.count(first), 0u);
    EXPECT_EQ(update(a, remove_audio_action{unknown}), a);
}

TEST(reducer, add_track_names_and_places)
{
    auto a = make_arrangement(3, 0);
    // The names become 001, 003 and Bass. The next one is 004, one above the largest number,
    // although there are three tracks and 002 is free.
    a.tracks = a.tracks.update(a.track_order[1], [](track t) {
        t.name = "003";
        return t;
    });
    a.tracks = a.tracks.update(a.track_order[2], [](track t) {
        t.name = "Bass";
        return t;
    });
    auto drawn = a.generator;
    drawn.discard(4);
    const auto b = update(a, add_track_action{0});
    EXPECT_EQ(b.generator, drawn);
    ASSERT_EQ(b.track_order.size(), 4u);
    EXPECT_EQ(b.tracks.at(b.track_order[0]).name, "004");
    EXPECT_EQ(update(a, add_track_action{42}).track_order.size(), 4u); // past the end appends
}

TEST(reducer, remove_tracks_removes_their_lanes)
{
    auto a = make_arrangement(3, 2);
    // Lanes are stored inside the sections under the track's id, so removing a track has to visit
    // the sections as well.
    a = testing::with_lane(a, 0, 0, testing::make_lane({testing::make_region(0, 1)}));
    a = testing::with_lane(a, 1, 0, lane{});
    a = testing::with_lane(a, 1, 1, lane{});
    const auto t0 = a.track_order[0];
    const auto t1 = a.track_order[1];
    const auto b = update(a, remove_track_action{t0});
    EXPECT_EQ(b.track_order.size(), 2u);
    EXPECT_EQ(b.tracks.count(t0), 0u);
    for (const auto& s : b.sections) {
        // A lane left behind would belong to a track that no longer exists. Empty lanes have to go
        // too, which the count shows.
        EXPECT_EQ(s.regions.count(t0), 0u);
    }
    EXPECT_EQ(update(a, remove_track_action{uuid_for<track>{5, 5}}), a);

    persist::set<uuid_for<track>> both;
    both = both.insert(t0).insert(t1);
    // Both tracks go in one action, which leaves only the third in the order and no lane in the
    // sections.
    const auto c = update(a, remove_tracks_action{both});
    EXPECT_EQ(c.track_order, (persist::flex_vector<uuid_for<track>>{a.track_order[2]}));
    for (const auto& s : c.sections) {
        EXPECT_TRUE(s.regions.empty());
    }
}

TEST(reducer, duplicate_tracks_follow_the_position)
{
    auto a = make_arrangement(4, 0); // X Y A B
    const auto order = a.track_order;
    // The copies go behind position 2 as one block, so the order becomes X Y A, the copies of A
    // and B, then B.
    const auto b = update(a, duplicate_tracks_action{{order[2], order[3]}, 2});
    ASSERT_EQ(b.track_order.size(), 6u);
    EXPECT_EQ(b.track_order[2], order[2]);
    EXPECT_EQ(b.track_order[5], order[3]);
    // Copies of "003" and "004": the next free numbers.
    EXPECT_EQ(b.tracks.at(b.track_order[3]).name, "005");
    EXPECT_EQ(b.tracks.at(b.track_order[4]).name, "006");
    // Copying needs an existing source, so an unknown id throws, whereas removing one changes
    // nothing.
    EXPECT_THROW(update(a, duplicate_tracks_action{{uuid_for<track>{1, 1}}, 0}), std::out_of_range);
    // A position at or past the end appends the copies. SIZE_MAX is the hard case, since adding
    // one to it wraps to 0 and would put the copies in front.
    for (const std::size_t past_end : {std::size_t{4}, std::size_t{99}, SIZE_MAX}) {
        const auto c = update(a, duplicate_tracks_action{{order[0], order[1]}, past_end});
        ASSERT_EQ(c.track_order.size(), 6u);
        EXPECT_EQ(c.track_order.take(4), order);
        EXPECT_EQ(c.tracks.at(c.track_order[4]).name, "005");
    }
}

struct move_case
{
    std::size_t from;
    std::size_t to;
    std::vector<std::size_t> result; // indices into the original order
};

class move_track : public ::testing::TestWithParam<move_case>
{
};

// The target is a gap counted before the track is taken out. Moving 0 to 2 puts it before the
// track that was at 2, giving 1, 0, 2: taking it out shifts that track to index 1. A target past
// the end, such as 9, appends.
TEST_P(move_track, lands_before_the_gap)
{
    const auto a = make_arrangement(3, 0);
    const auto b = update(a, move_track_action{GetParam().from, GetParam().to});
    ASSERT_EQ(b.track_order.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(b.track_order[k], a.track_order[GetParam().result[k]]);
    }
}

INSTANTIATE_TEST_SUITE_P(reducer, move_track,
                         ::testing::Values(move_case{0, 2, {1, 0, 2}}, move_case{2, 0, {2, 0, 1}},
                                           move_case{1, 1, {0, 1, 2}}, move_case{0, 9, {1, 2, 0}}));

TEST(reducer, move_track_from_past_the_end_throws)
{
    // A source past the end names no track and throws, while a target past the end is accepted.
    EXPECT_THROW(update(make_arrangement(3, 0), move_track_action{3, 0}), std::out_of_range);
}

TEST(reducer, valueless_action_changes_nothing)
{
    arrangement_action action{add_track_action{}};
    // A variant is left without a value when an assignment to it throws. Visiting it in that state
    // with std::visit would throw, so update and describe have to deal with it beforehand.
    testing::make_valueless<change_artist_name_action>(action.value);
    ASSERT_TRUE(action.value.valueless_by_exception());
    const auto a = make_arrangement(1, 1);
    EXPECT_EQ(update(a, action), a);
    // With no alternative to describe, a general text is returned.
    EXPECT_EQ(describe(action, a), "Change arrangement");
}

TEST(reducer, track_and_section_pairs_skip_missing_identifiers)
{
    const auto a = make_arrangement(1, 1);
    // An id without a row is skipped. The track or section is not created, since it would then be
    // missing from the order.
    EXPECT_EQ(update(a, track_pair_action{uuid_for<track>{3, 3}, change_name_action{"x"}}), a);
    EXPECT_EQ(
        update(a, section_pair_action{uuid_for<section>{3, 3}, change_section_name_action{"x"}}),
        a);
    const auto b = update(a, track_pair_action{a.track_order[0], change_gain_action{0.5f}});
    EXPECT_EQ(b.tracks.at(a.track_order[0]).gain, 0.5f);
    const auto c =
        update(a, section_pair_action{a.section_order[0], change_section_duration_action{8.0}});
    EXPECT_EQ(c.sections.at(a.section_order[0]).duration, 8.0);
    // A duration has to be above zero. Zero and minus infinity are ignored, and the section keeps
    // the duration it had.
    EXPECT_EQ(
        update(a, section_pair_action{a.section_order[0], change_section_duration_action{0.0}}), a);
    EXPECT_EQ(update(a, section_pair_action{a.section_order[0],
                                            change_section_duration_action{-INFINITY}}),
              a);
}

TEST(reducer, region_change_ignores_stale_references)
{
    auto a = make_arrangement(2, 1);
    a = testing::with_lane(
        a, 0, 0, testing::make_lane({testing::make_region(0, 1), testing::make_region(4, 1)}));
    const auto s = a.section_order[0];
    const auto t = a.track_order[0];
    const region_action mute = change_region_mute_action{true};

    // The action finds its region by section, track and index in the lane. Index 1 mutes the
    // second region and leaves the first alone.
    const auto b = update(a, region_tuple_action{s, t, 1, mute});
    EXPECT_TRUE(b.sections.at(s).regions.at(t)[1].mute);
    EXPECT_FALSE(b.sections.at(s).regions.at(t)[0].mute);

    // The lane holds two regions, so 2 is one past the end. Each of these three references breaks
    // at a different step of the lookup, and none may throw or create a lane.
    EXPECT_EQ(update(a, region_tuple_action{s, t, 2, mute}), a);                   // index
    EXPECT_EQ(update(a, region_tuple_action{s, a.track_order[1], 0, mute}), a);    // lane
    EXPECT_EQ(update(a, region_tuple_action{uuid_for<section>{}, t, 0, mute}), a); // section
}

TEST(reducer, delete_section_everywhere)
{
    auto a = make_arrangement(1, 2);
    const auto s0 = a.section_order[0];
    const auto s1 = a.section_order[1];
    // Section s0 is now referred to by a transition to s1, one to the end of the form and two
    // timeline entries, and deleting it has to clear them all.
    a = update(a, current_form_action{change_section_probability_action{{s0, s1}, 50.0f}});
    a = update(a, current_form_action{change_section_probability_action{{s0, {}}, 50.0f}});
    a.timeline.ids = {s0, s1, s0};

    const auto b = update(a, delete_section_action{s0});
    EXPECT_EQ(b.section_order, (persist::flex_vector<uuid_for<section>>{s1}));
    EXPECT_EQ(b.sections.count(s0), 0u);
    // Both timeline entries of s0 are removed, not just the first, so s0, s1, s0 leaves s1.
    EXPECT_EQ(b.timeline.ids, (persist::flex_vector<uuid_for<section>>{s1}));
    const auto& f = b.forms.at(b.current_form);
    // The start probability of s0 goes with it, and s1 is not given one in its place.
    EXPECT_TRUE(f.start_probabilities.empty());
    EXPECT_TRUE(f.transition_probabilities.empty());

    EXPECT_EQ(update(a, delete_section_action{uuid_for<section>{9, 9}}), a);
}

TEST(reducer, delete_sections_by_timeline_position)
{
    auto a = make_arrangement(1, 2);
    const auto s1 = a.section_order[0];
    const auto s2 = a.section_order[1];
    a.timeline.ids = {s1, s2, s1};
    // Positions 0 and 2 both name s1, which is deleted once without the second position failing or
    // hitting s2.
    const auto b = update(a, delete_sections_action{at({0, 2})});
    EXPECT_EQ(b.section_order, (persist::flex_vector<uuid_for<section>>{s2}));
    EXPECT_EQ(b.timeline.ids, (persist::flex_vector<uuid_for<section>>{s2}));
    // One position past the end makes the whole call throw, although position 0 is valid.
    EXPECT_THROW(update(a, delete_sections_action{at({0, 3})}), std::out_of_range);
}

TEST(reducer, add_section_first_one_opens_the_form)
{
    const auto a = make_arrangement(0, 0);
    const auto b = update(a, add_section_action{});
    const auto& f = b.forms.at(b.current_form);
    // The first section gets a start probability of 100, since the form would otherwise have no
    // section to start with.
    EXPECT_EQ(f.start_probabilities.at(b.section_order[0]), 100.0f);
    EXPECT_EQ(b.sections.at(b.section_order[0]).name, "section 001");
    const auto c = update(b, add_section_action{0});
    // A later section gets no start probability, even when it is placed first in the order.
    EXPECT_EQ(c.forms.at(c.current_form).start_probabilities.size(), 1u);
    EXPECT_EQ(c.sections.at(c.section_order[0]).name, "section 002");
    EXPECT_EQ(c.timeline, b.timeline); // the order changed, nothing was deleted
}

TEST(reducer, timeline_action_is_applied)
{
    const auto a = make_arrangement(0, 2);
    const auto b = update(a, timeline_action{clear_timeline_action{}});
    EXPECT_TRUE(b.timeline.ids.empty());
    // This starts from the untouched arrangement, whose timeline still holds the two sections, so
    // one more entry makes three.
    const auto c = update(a, add_timeline_item_action{0, a.section_order[1]});
    EXPECT_EQ(c.timeline.ids.size(), 3u);
}

} // namespace
} // namespace osr::model

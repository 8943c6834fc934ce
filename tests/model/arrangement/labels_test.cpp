/*
 * Checks the texts that describe produces for arrangement actions. A parameterised suite compares
 * one action with one exact string against a shared arrangement, and separate tests cover names
 * looked up in that arrangement, missing targets and variants without a value. Because the strings
 * are compared in full, a change in wording, decimals or quoting shows up here. The recurring rule
 * is that a label must be available even when the action refers to something that does not exist.
 */
#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using testing::make_arrangement;

// Pairs an action, held in the outer variant, with the exact text expected for it.
struct label_case
{
    arrangement_action action;
    std::string label;
};

// Track "001", section "section 001", form "form 001".
const arrangement& fixture()
{
    // Built once on first use and shared by reference. It is const, so a test that needs a
    // different state has to take a copy.
    static const arrangement a = [] {
        auto a = make_arrangement(1, 1);
        a = testing::with_lane(a, 0, 0, testing::make_lane({testing::make_region(0, 1)}));
        return a;
    }();
    return a;
}

class labels : public ::testing::TestWithParam<label_case>
{
};

// The action arrives as the outer variant, so each case also covers the dispatch from that variant
// to the text of its alternative.
TEST_P(labels, alternative)
{
    EXPECT_EQ(describe(GetParam().action, fixture()), GetParam().label);
}

relink_audio_files_action three_relinks()
{
    relink_audio_files_action r;
    for (std::uint64_t k = 1; k <= 3; ++k) {
        // set returns a new map, so the result is assigned back. The keys 1 to 3 differ, which
        // gives the count of 3 in the label; a repeated key would replace an entry.
        r.paths = r.paths.set(uuid_for<audio_file_tag>{k, 8}, {"a", "b"});
    }
    return r;
}

// Identifiers meant to match nothing in the fixture, used to reach the texts for missing tracks
// and sections.
const uuid_for<track> no_track{123, 8};
const uuid_for<section> no_section{123, 8};

// Gains are shown in decibels as 20 times the base 10 logarithm: 1.0 gives 0.00, 0.5 gives -6.02,
// and 0 gives -inf. Many actions are default constructed because their text uses no field. Actions
// nested in a form action take the label of the inner action, so renaming a form that cannot be
// found still has a text, while selecting one shows the text for a form not found.
INSTANTIATE_TEST_SUITE_P(
    arrangement, labels,
    ::testing::Values(
        label_case{change_bpm_action{120.0, {}}, "Change bpm to: 120.00 bpm"},
        label_case{change_signature_action{{6, 8}, {}}, "Change time signature to: 6/8"},
        label_case{change_master_gain_action{1.0f}, "Change master gain to: 0.00 dB"},
        label_case{change_master_gain_action{0.5f}, "Change master gain to: -6.02 dB"},
        label_case{change_master_gain_action{0.0f}, "Change master gain to: -inf dB"},
        label_case{change_master_panning_action{-0.25f}, "Change master panning to: -0.25"},
        label_case{change_artist_name_action{"A"}, "Change artist name during export to: A"},
        label_case{change_track_title_action{"T"}, "Change track title during export to: T"},
        label_case{change_bpm_lock_action{true, {}}, "Lock bpm for current section selection"},
        label_case{change_bpm_lock_action{false, {}}, "Unlock bpm for current section selection"},
        label_case{change_signature_lock_action{true, {}},
                   "Lock time signature for current section selection"},
        label_case{add_audio_action{"x.wav"}, "Add audio file: x.wav"},
        label_case{add_recorded_audio_action{{}, "r.wav"}, "Add recorded audio file: r.wav"},
        label_case{remove_audio_action{}, "Removed audio file"},
        label_case{relink_audio_action{{}, "new.wav"}, "Relinked audio file new.wav"},
        label_case{three_relinks(), "Relinked 3 audio files"},
        label_case{relink_audio_files_action{}, "Relinked 0 audio files"},
        label_case{add_track_action{}, "Add new track"},
        label_case{remove_track_action{}, "Remove track"},
        label_case{remove_tracks_action{}, "Remove tracks"},
        label_case{duplicate_tracks_action{}, "Duplicate tracks"},
        label_case{move_track_action{0, 2}, "Add new track from position 0 to 2"},
        label_case{add_section_action{}, "Add new section"},
        label_case{delete_section_action{}, "Delete section"},
        label_case{delete_sections_action{}, "Delete sections"},
        label_case{timeline_action{clear_timeline_action{}}, "Clear timeline"},
        label_case{arrangement_track_selection_action{{}, {}, change_panning_action{}},
                   "Change panning for track selection"},
        label_case{arrangement_track_all_action{{}, change_gain_action{}},
                   "Change track gain for all tracks"},
        label_case{add_form_action{}, "Add new form"},
        label_case{delete_form_action{}, "Delete form"},
        label_case{select_form_action{{4, 4}}, "Select form Form not found"},
        label_case{duplicate_current_form_action{}, "Duplicate form form 001"},
        label_case{current_form_action{change_form_name_action{"B"}}, "Change form name to: B"},
        label_case{specific_form_action{{9, 9}, change_form_name_action{"B"}},
                   "Change form name to: B"},
        label_case{device::reset_equaliser_params_action{}, "Reset all equaliser param"},
        // Stale references get the same texts instead of a lookup failure.
        label_case{track_pair_action{no_track, change_panning_action{0.5f}},
                   "Change track 'Track not found' panning to 0.50"},
        label_case{section_pair_action{no_section, change_section_duration_action{4.0}},
                   "Change section 'Section not found' length to 4.00 beats"},
        label_case{region_tuple_action{no_section, no_track, 0, change_region_mute_action{true}},
                   "Mute region"}));

TEST(labels_lookups, names_come_from_the_arrangement)
{
    // Binds to the shared arrangement without copying it, and the identifiers are read from its
    // order lists, so the lookups succeed and real names appear.
    const auto& a = fixture();
    EXPECT_EQ(describe(track_pair_action{a.track_order[0], change_panning_action{0.5f}}, a),
              "Change track '001' panning to 0.50");
    EXPECT_EQ(
        describe(section_pair_action{a.section_order[0], change_section_duration_action{4}}, a),
        "Change section 'section 001' length to 4.00 beats");
    EXPECT_EQ(describe(select_form_action{a.current_form}, a), "Select form form 001");
    // The inner action refers to a section, so the arrangement's section table has to be passed
    // down through the form action for the name to be found.
    EXPECT_EQ(describe(current_form_action{change_section_start_probability_action{
                           a.section_order[0], 12.5f}},
                       a),
              "Change start probability of section 'section 001' to 12.50");
}

TEST(labels_lookups, region_index_past_the_lane_gets_the_region_label)
{
    const auto& a = fixture();
    const auto s = a.section_order[0];
    const auto t = a.track_order[0];
    EXPECT_EQ(describe(region_tuple_action{s, t, 0, change_region_group_action{2}}, a),
              "Change region group to: 2");
    // The lane holds one region, so index 1 is past its end. The label is built from the action
    // alone and must not read the lane at that index.
    EXPECT_EQ(describe(region_tuple_action{s, t, 1, change_region_group_action{2}}, a),
              "Change region group to: 2");
}

TEST(labels_lookups, duplicating_a_missing_current_form)
{
    // auto drops the reference and makes a copy, so clearing current_form here does not affect the
    // tests that share the fixture.
    auto a = fixture();
    a.current_form = {};
    EXPECT_EQ(describe(duplicate_current_form_action{}, a), "Duplicate form Form not found");
}

TEST(labels_lookups, valueless_nested_actions_get_the_neutral_label)
{
    const auto& a = fixture();
    track_action inner = change_name_action{"x"};
    // Leaves the variant holding no alternative, a state in which std::visit throws
    // bad_variant_access. describe must therefore check for it before visiting.
    testing::make_valueless<change_name_action>(inner);
    ASSERT_TRUE(inner.valueless_by_exception());
    EXPECT_EQ(describe(track_pair_action{a.track_order[0], inner}, a), "Change arrangement");
    // This overload gets no arrangement, yet it must give the same neutral text.
    EXPECT_EQ(describe(arrangement_track_all_action{{}, inner}), "Change arrangement");
    // The reducer has to cope with the same state: an empty inner action changes nothing and does
    // not throw.
    EXPECT_EQ(update(a, track_pair_action{a.track_order[0], inner}), a);
}

TEST(labels_lookups, standalone_multi_track_labels)
{
    // Without an arrangement, the text can use only what the action carries. The new name appears
    // as it stands, and the track list may be empty because no track is named.
    EXPECT_EQ(describe(arrangement_track_selection_action{{}, {}, change_name_action{"N"}}),
              "Change track name to N for track selection");
    EXPECT_EQ(describe(arrangement_track_all_action{{}, change_audio_inputs_action{}}),
              "Change track audio inputs for all tracks");
}

} // namespace
} // namespace osr::model

/*
 * Checks the arrangement that initial_arrangement builds from a random engine. The engine is the
 * only source of variation: identifiers and tempo are drawn from it in a fixed order, and its
 * advanced state is kept in the result's generator. The tests pin exact values for the default
 * seed, then repeatability, the tempo range and the fixed parts of the structure. Adding, removing
 * or reordering a draw changes the pinned values.
 */
#include "osr/model/arrangement/initial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace osr::model {
namespace {

using util::uuid_to_string;

// Worked out by hand from the reference MT19937 outputs for seed 5489.
TEST(initial_arrangement, default_engine_golden_identifiers_and_tempo)
{
    const auto a = initial_arrangement(util::random_engine{});

    EXPECT_EQ(uuid_to_string(a.current_form), "6fe9ea22-c5bb-490d-87f1-3c5deeaf1e7e");
    EXPECT_EQ(uuid_to_string(a.id), "1efa5983-5000-4d9e-8290-4ee4abb42e1a");
    EXPECT_DOUBLE_EQ(a.bpm, 171.9);
    ASSERT_EQ(a.section_order.size(), 1u);
    EXPECT_EQ(uuid_to_string(a.section_order[0]), "526a61c8-3686-4f81-81dc-93034c8ab474");
    ASSERT_EQ(a.track_order.size(), 2u);
    EXPECT_EQ(uuid_to_string(a.track_order[0]), "0187d2ef-f5d6-40c8-8e61-81ff7ea2f15f");
    EXPECT_EQ(uuid_to_string(a.track_order[1]), "afadab7f-95fe-407f-8159-0d9b1a459582");

    util::random_engine consumed;
    // Five identifiers at four outputs each use 20 outputs, and two more bring the total to 22.
    // The stored generator must continue from exactly that point.
    consumed.discard(22);
    EXPECT_EQ(a.generator, consumed);
}

TEST(initial_arrangement, same_state_gives_equal_arrangements)
{
    const util::random_engine engine{1234u};
    const auto a = initial_arrangement(engine);
    const auto b = initial_arrangement(engine);
    EXPECT_EQ(a, b);
    // The engine is handled by value, so a second call with the same variable starts from the same
    // state.
    EXPECT_EQ(engine, util::random_engine{1234u}); // the caller's engine does not advance

    const auto c = initial_arrangement(util::random_engine{4321u});
    EXPECT_NE(a.id, c.id);
    EXPECT_NE(a.current_form, c.current_form);
}

TEST(initial_arrangement, form_identifier_comes_from_first_four_outputs)
{
    util::random_engine engine;
    // The form identifier must be the first thing drawn. A draw placed before it would shift this
    // value and the ones after it.
    const auto expected = util::random_uuid<form>(engine);
    EXPECT_EQ(initial_arrangement(util::random_engine{}).current_form, expected);
}

TEST(initial_arrangement, tempo_has_one_decimal_within_range)
{
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        const double bpm = initial_arrangement(util::random_engine{seed}).bpm;
        EXPECT_GE(bpm, 75.0);
        EXPECT_LE(bpm, 175.0);
        // Multiplying by ten must give a whole number for a tempo with one decimal. The small
        // tolerance is needed because a value such as 171.9 has no exact binary form.
        EXPECT_NEAR(bpm * 10.0, std::round(bpm * 10.0), 1e-9) << bpm;
    }
}

TEST(initial_arrangement, structure)
{
    const auto a = initial_arrangement(util::random_engine{});

    EXPECT_EQ(a.meta.artist_name, "Unknown");
    EXPECT_EQ(a.meta.track_title, "Untitled");
    EXPECT_EQ(a.signature, (signature{4, 4}));
    EXPECT_EQ(a.master_gain, 1.0f);
    EXPECT_EQ(a.master_panning, 0.0f);
    EXPECT_TRUE(a.audio_files.empty());
    EXPECT_TRUE(a.audio_file_order.empty());

    // Sizes are asserted before elements are read, because a missing form or section would
    // otherwise turn into an invalid access below.
    ASSERT_EQ(a.forms.size(), 1u);
    ASSERT_EQ(a.form_order.size(), 1u);
    EXPECT_EQ(a.form_order[0], a.current_form);
    const auto& f = a.forms.at(a.current_form);
    EXPECT_EQ(f.name, "form 001");
    EXPECT_TRUE(f.transition_probabilities.empty());
    ASSERT_EQ(f.start_probabilities.size(), 1u);
    // The only section carries the whole start probability of 100, and its key must be the
    // identifier that section_order and the timeline also hold.
    EXPECT_EQ(f.start_probabilities.at(a.section_order[0]), 100.0f);

    ASSERT_EQ(a.timeline.ids.size(), 1u);
    EXPECT_EQ(a.timeline.ids[0], a.section_order[0]);
    const auto& s = a.sections.at(a.section_order[0]);
    EXPECT_EQ(s.name, "section 001");
    EXPECT_EQ(s.duration, 16.0);
    EXPECT_TRUE(s.regions.empty());

    EXPECT_EQ(a.tracks.at(a.track_order[0]).name, "001");
    EXPECT_EQ(a.tracks.at(a.track_order[1]).name, "002");
    for (const auto& t : a.tracks) {
        EXPECT_EQ(t.gain, 1.0f);
        EXPECT_EQ(t.panning, 0.0f);
        EXPECT_EQ(t.audio_outputs, (persist::flex_vector<int>{0, 1}));
        EXPECT_EQ(t.audio_inputs, (persist::flex_vector<int>{0, 1}));
    }

    using device::eq_param_id;
    using device::limiter_param_id;
    // Each device stores just its bypass flag, set to 1. Other parameters are absent from the map,
    // which is not the same as being stored as zero.
    EXPECT_EQ(a.master_chain.equaliser.values.size(), 1u);
    EXPECT_EQ(a.master_chain.equaliser.values.at(eq_param_id::global_bypass), 1.0);
    EXPECT_EQ(a.master_chain.limiter.values.size(), 1u);
    EXPECT_EQ(a.master_chain.limiter.values.at(limiter_param_id::global_bypass), 1.0);
}

} // namespace
} // namespace osr::model

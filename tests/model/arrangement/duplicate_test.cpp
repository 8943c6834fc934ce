/*
 * Checks that duplicate_track copies a track's settings and its lane in each section, under an
 * identifier the caller supplies. The input arrangement stays as it was; the returned one holds
 * the copy, new region identifiers and an advanced generator. The fixture sets up a filled, an
 * empty and an absent lane for the source, because these must stay distinct in the copy.
 */
#include "builders.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace osr::model {
namespace {

using testing::make_lane;
using testing::make_region;

// Track 0 has regions in sections 0 and 2 and an empty lane in section 1.
arrangement fixture()
{
    auto a = testing::make_arrangement(2, 4);
    a = testing::with_lane(a, 0, 0, make_lane({make_region(0, 1), make_region(4, 1)}));
    a = testing::with_lane(a, 1, 0, lane{});
    a = testing::with_lane(a, 2, 0, make_lane({make_region(8, 2)}));
    // Section 3 has a lane for track 1 only, so it covers the case where the source has no lane
    // and the copy must not get one.
    a = testing::with_lane(a, 3, 1, make_lane({make_region(1, 1)}));
    a.tracks = a.tracks.update(a.track_order[0], [](track t) {
        t.name = "Bass 1";
        t.gain = 0.5f;
        t.audio_outputs = {3, 4};
        return t;
    });
    return a;
}

TEST(duplicate_track, copies_the_track_and_its_lanes)
{
    const auto a = fixture();
    const auto source = a.track_order[0];
    const uuid_for<track> copy_id{42, 8};
    const auto b = duplicate_track(a, source, copy_id);

    EXPECT_EQ(b.track_order, a.track_order); // the caller places it
    const auto& copy = b.tracks.at(copy_id);
    EXPECT_EQ(copy.name, "Bass 2");
    EXPECT_EQ(copy.gain, 0.5f);
    EXPECT_EQ(copy.audio_outputs, (persist::flex_vector<int>{3, 4}));

    int lanes = 0;
    for (const auto& s : b.sections) {
        const auto& old_section = a.sections.at(s.id);
        const auto* src = s.regions.find(source);
        const auto* dst = s.regions.find(copy_id);
        // find returns null for an absent lane, which differs from a lane that exists but is
        // empty. The copy must match the source in this respect too.
        ASSERT_EQ(src != nullptr, dst != nullptr);
        if (!src) {
            continue;
        }
        ++lanes;
        EXPECT_EQ(*src, old_section.regions.at(source)); // the source keeps its identifiers
        ASSERT_EQ(dst->size(), src->size());
        for (std::size_t k = 0; k < src->size(); ++k) {
            auto r = (*dst)[k];
            EXPECT_NE(r.id, (*src)[k].id);
            // Once the identifiers are known to differ, the source's is written over the copy's,
            // so the comparison below covers the remaining fields of the region.
            r.id = (*src)[k].id;
            EXPECT_EQ(r, (*src)[k]);
        }
    }
    EXPECT_EQ(lanes, 3); // including the empty lane

    auto drawn = a.generator;
    // Each new region identifier takes four generator outputs: regions in sections 0 and 2 number
    // two and one, hence 12. The track identifier is passed in and costs nothing.
    drawn.discard(3 * 4); // three regions copied
    EXPECT_EQ(b.generator, drawn);
    // Randomness comes only from the generator stored in the arrangement, so repeating the call on
    // the same input gives the same region identifiers.
    EXPECT_EQ(duplicate_track(a, source, copy_id), b);
}

TEST(duplicate_track, unknown_source_throws_before_drawing)
{
    const auto a = fixture();
    EXPECT_THROW(duplicate_track(a, uuid_for<track>{9, 9}, uuid_for<track>{1, 1}),
                 std::out_of_range);
}

} // namespace
} // namespace osr::model

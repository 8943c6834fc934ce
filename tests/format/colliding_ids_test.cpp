#include "osr/format/document.hpp"
#include "osr/format/document_from_record.hpp"
#include "osr/format/save_document.hpp"
#include "tests/format/support.hpp"
#include "tests/support/colliding_ids.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

// A document chooses its identifiers: 20,000 tracks whose ids share their
// first word (the hash of an identifier) load like any others, each with its
// region drawn into the timeline.

namespace {

using namespace osr;
using namespace osr::model;

constexpr std::size_t track_count = 20'000;

TEST(colliding_ids, tracks_sharing_their_first_word_load_and_draw)
{
    const document_t saved = test::piece_of_tracks(track_count, true);
    const auto loaded = document_from_record(test::read_record(save_document_content(saved)),
                                             document_location_none{});
    const arrangement& a = loaded.arrangement;
    ASSERT_EQ(a.tracks.size(), track_count);
    EXPECT_EQ(a.track_order, saved.arrangement.track_order);
    EXPECT_TRUE(a.tracks == saved.arrangement.tracks);
    const section& s = a.sections.at(a.section_order.at(0));
    EXPECT_TRUE(s.regions == saved.arrangement.sections.at(s.id).regions);

    // Every region sounds (probability 100): the draw met each lane once.
    ASSERT_EQ(loaded.editor.timeline.curr.size(), 1u);
    const auto& chosen = loaded.editor.timeline.curr[0].regions;
    EXPECT_EQ(chosen.size(), track_count);
    std::set<uuid_for<region>> expected;
    for (const auto& [track, lane] : s.regions)
        expected.insert(lane[0].id);
    EXPECT_EQ(std::set<uuid_for<region>>(chosen.begin(), chosen.end()), expected);

    // The lanes iterate sorted by track: the tracks' ids differ in word 1 only.
    uuid_for<track> previous;
    for (const auto& [track, lane] : s.regions) {
        EXPECT_LT(previous, track);
        previous = track;
    }
}

} // namespace

/*
 * Checks the cleanup functions, which take arrangement parts by value or table and return cleaned
 * ones. Each test builds a small input holding stale or duplicate references, runs one cleanup and
 * compares the result with the expected value. Entries that need no change must come back equal,
 * so the tests also catch a cleanup that removes too much.
 */
#include "builders.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using audio_id = uuid_for<audio_file_tag>;

arrangement with_files(std::initializer_list<std::pair<audio_id, std::string>> files)
{
    arrangement a;
    for (const auto& [id, path] : files) {
        a.audio_files = a.audio_files.set(id, path);
        a.audio_file_order = a.audio_file_order.push_back(id);
    }
    return a;
}

TEST(cleanups, duplicate_files_keep_the_smallest_identifier)
{
    const audio_id small{1, 8};
    const audio_id big{2, 0}; // word 0 decides first
    // Smallest identifier of the three, but its path is unique, so it must not replace the others.
    const audio_id other{0, 9};
    auto a = with_files({{big, "x.wav"}, {other, "y.wav"}, {small, "x.wav"}});
    section s;
    s.id = {5, 8};
    auto r1 = testing::make_region(0, 1, 11);
    r1.audio_id = big;
    auto r2 = testing::make_region(2, 1, 12);
    r2.audio_id = other;
    s.regions = s.regions.set(uuid_for<track>{1, 8}, testing::make_lane({r1, r2}));
    a.sections = a.sections.insert(s);

    const auto b = cleanup_duplicate_files(a);
    EXPECT_EQ(b.audio_files.size(), 2u);
    EXPECT_EQ(b.audio_files.count(big), 0u);
    // The survivor keeps its own place: big, other, small becomes other, small, not small, other.
    EXPECT_EQ(b.audio_file_order, (persist::flex_vector<audio_id>{other, small}));
    const auto& l = b.sections.at(s.id).regions.at(uuid_for<track>{1, 8});
    // The region that pointed at the dropped file now points at the survivor, while its own id
    // stays.
    EXPECT_EQ(l[0].audio_id, small);
    EXPECT_EQ(l[0].id, r1.id);
    EXPECT_EQ(l[1], r2);
}

TEST(cleanups, three_entries_leave_one)
{
    // The smallest identifier sits in the middle, so keeping simply the first or last entry would
    // fail.
    const auto a = with_files({{{3, 8}, "p"}, {{1, 8}, "p"}, {{2, 8}, "p"}});
    const auto b = cleanup_duplicate_files(a);
    EXPECT_EQ(b.audio_files.size(), 1u);
    EXPECT_EQ(b.audio_file_order, (persist::flex_vector<audio_id>{{1, 8}}));
}

TEST(cleanups, paths_differing_in_case_or_separator_stay_apart)
{
    const auto a =
        with_files({{{1, 8}, "/a/X.wav"}, {{2, 8}, "/a/x.wav"}, {{3, 8}, "/a/"}, {{4, 8}, "/a"}});
    // Paths are compared as exact text, so even a trailing slash makes two entries distinct.
    EXPECT_EQ(cleanup_duplicate_files(a), a);
}

TEST(cleanups, probabilities_of_one_section)
{
    const uuid_for<section> gone{1, 8};
    const uuid_for<section> kept{2, 8};
    form f;
    f.id = {1, 8};
    f.start_probabilities = {{gone, 50.0f}, {kept, 50.0f}};
    // A transition goes when either side is the removed section, so 10 and 20 drop out. The 30
    // stays, as an empty second id does not count as removed.
    f.transition_probabilities = {{{gone, {}}, 10.0f}, {{kept, gone}, 20.0f}, {{kept, {}}, 30.0f}};
    form untouched;
    untouched.id = {2, 8};
    untouched.start_probabilities = {{kept, 100.0f}};
    const persist::table<form> forms{f, untouched};

    const auto r = cleanup_section_probabilities(forms, gone);
    // The remaining weight stays 50; it is not scaled up to 100.
    EXPECT_EQ(r.at(f.id).start_probabilities,
              (persist::map<uuid_for<section>, float>{{kept, 50.0f}}));
    EXPECT_EQ(r.at(f.id).transition_probabilities,
              (persist::map<transition, float>{{{kept, {}}, 30.0f}}));
    EXPECT_EQ(r.at(untouched.id), untouched);

    section s;
    s.id = kept;
    // This overload gets no id to remove: it drops whatever is absent from the section table, here
    // only gone.
    const auto r2 = cleanup_section_probabilities(persist::table<section>{s}, forms);
    EXPECT_EQ(r2, r);
    // Nothing to remove: the same table comes back.
    EXPECT_EQ(cleanup_section_probabilities(persist::table<section>{s}, r2), r2);
}

TEST(cleanups, section_ids_and_lanes)
{
    section s1;
    s1.id = {1, 8};
    section s2;
    s2.id = {2, 8};
    const uuid_for<track> t1{1, 8};
    const uuid_for<track> t2{2, 8};
    s1.regions = s1.regions.set(t1, lane{}).set(t2, lane{});
    const persist::table<section> sections{s1, s2};
    // The unknown id and the empty one are dropped, but the repeated s1 stays, because a section
    // may occur more than once.
    const persist::flex_vector<uuid_for<section>> ids{s1.id, {9, 9}, s1.id, {}, s2.id};
    EXPECT_EQ(cleanup_section_ids(sections, ids),
              (persist::flex_vector<uuid_for<section>>{s1.id, s1.id, s2.id}));

    track t;
    t.id = t1;
    // Only t1 is in the track table, so the lane of t2 goes from s1, and s2, which has no lanes,
    // is unchanged.
    const auto cleaned = cleanup_lanes(persist::table<track>{t}, sections);
    EXPECT_EQ(cleaned.at(s1.id).regions.size(), 1u);
    EXPECT_EQ(cleaned.at(s1.id).regions.count(t1), 1u);
    EXPECT_EQ(cleaned.at(s2.id), s2);
}

TEST(cleanups, consistent_arrangement_passes_unchanged)
{
    const auto a = testing::make_arrangement(2, 3);
    EXPECT_EQ(cleanup_duplicate_files(a), a);
    EXPECT_EQ(cleanup_lanes(a.tracks, a.sections), a.sections);
    EXPECT_EQ(cleanup_section_ids(a.sections, a.timeline.ids), a.timeline.ids);
    EXPECT_EQ(cleanup_section_probabilities(a.sections, a.forms), a.forms);
}

} // namespace
} // namespace osr::model

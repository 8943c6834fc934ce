/*
 * Checks the helpers that choose names for new, duplicated and combined items, and those that look
 * up tempo, track positions, audio files and tracks. The helpers leave their input as it is: those
 * that add something return a new arrangement together with the id. Comparing generators shows how
 * many random draws a call used, which is part of the expected result.
 */
#include "builders.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace osr::model {
namespace {

// The ids are {1, 8}, {2, 8} and so on in the order of the names, and tests rely on this to refer
// to a row.
template <class T> persist::table<T> named(const std::vector<std::string>& names)
{
    persist::table<T> table;
    std::uint64_t n = 1;
    for (const auto& name : names) {
        T item;
        item.id = {n++, 8};
        item.name = name;
        table = table.insert(item);
    }
    return table;
}

struct name_case
{
    std::vector<std::string> names;
    std::string prefix;
    std::string next;
};

class find_new_name_table : public ::testing::TestWithParam<name_case>
{
};

TEST_P(find_new_name_table, one_more_than_the_largest)
{
    EXPECT_EQ(find_new_name(named<track>(GetParam().names), GetParam().prefix), GetParam().next);
}

// The text after the prefix counts only when all of it is a number and the prefix matches in case,
// so "section 5b" and "Section 7" are passed over and counting starts at 001. Numbers are padded
// to three digits but may grow, as 999 does to 1000.
INSTANTIATE_TEST_SUITE_P(
    names, find_new_name_table,
    ::testing::Values(name_case{{"001", "003"}, "", "004"}, name_case{{}, "", "001"},
                      name_case{{"1"}, "", "002"},
                      name_case{{"section 5", "Intro"}, "section ", "section 006"},
                      name_case{{"section 5b", "Section 7", "section "}, "section ", "section 001"},
                      name_case{{"section 999"}, "section ", "section 1000"},
                      // does not fit in an int32: counts as no number
                      name_case{{"section 99999999999", "section 4"}, "section ", "section 005"},
                      // the largest int32 counts up without overflow
                      name_case{{"form 2147483647"}, "form ", "form 2147483648"}));

TEST(names, kind_wrappers)
{
    // The builder also adds one form, which is why the next form name is already 002.
    auto a = testing::make_arrangement(2, 1);
    EXPECT_EQ(find_new_track_name(a), "003");
    EXPECT_EQ(find_new_section_name(a), "section 002");
    EXPECT_EQ(find_new_form_name(a), "form 002");
    a.forms = {};
    EXPECT_EQ(find_new_form_name(a), "form 001");
}

struct duplicate_case
{
    std::string name;
    std::vector<std::string> taken; // besides the name itself
    std::string copy;
};

class duplicate_name_table : public ::testing::TestWithParam<duplicate_case>
{
};

TEST_P(duplicate_name_table, rule)
{
    persist::set<std::string> used;
    // The source keeps its name, so that name is taken too and a copy can never receive it.
    used = used.insert(GetParam().name);
    for (const auto& n : GetParam().taken) {
        used = used.insert(n);
    }
    EXPECT_EQ(duplicate_name(GetParam().name, used), GetParam().copy);
}

// A number at the end counts up and keeps its width, so "Bass 01" gives "Bass 02", and taken
// results are skipped. It must be the whole name or follow a space: "Bass-1" becomes "Bass-1 2". A
// number too large for an int32 is replaced, so "x 99999999999" gives "x 2".
INSTANTIATE_TEST_SUITE_P(
    names, duplicate_name_table,
    ::testing::Values(
        duplicate_case{"Bass 1", {}, "Bass 2"}, duplicate_case{"Bass 01", {}, "Bass 02"},
        duplicate_case{"Bass", {}, "Bass 2"}, duplicate_case{"Bass", {"Bass 2"}, "Bass 3"},
        duplicate_case{"001", {"002"}, "003"}, duplicate_case{"Bass-1", {}, "Bass-1 2"},
        duplicate_case{"Pad 9", {}, "Pad 10"}, duplicate_case{"form 001", {}, "form 002"},
        duplicate_case{"Chorus 2", {}, "Chorus 3"}, duplicate_case{"007", {}, "008"},
        duplicate_case{"099", {}, "100"}, duplicate_case{"7", {}, "8"},
        duplicate_case{"Verse (alt) 09", {}, "Verse (alt) 10"}, duplicate_case{"A1B", {}, "A1B 2"},
        duplicate_case{"", {}, "2"}, duplicate_case{"x 99999999999", {}, "x 2"},
        duplicate_case{"x 2147483647", {}, "x 2147483648"},
        duplicate_case{"2147483647", {}, "2147483648"}));

TEST(names, tempo_and_signature_of_a_section)
{
    arrangement a;
    a.bpm = 100.0;
    section s;
    // A section without its own tempo or signature takes the arrangement's; once set, its own
    // value wins.
    EXPECT_EQ(get_bpm(a, s), 100.0);
    EXPECT_EQ(get_signature(a, s), (signature{4, 4}));
    s.bpm = 80.0;
    s.signature = signature{7, 8};
    EXPECT_EQ(get_bpm(a, s), 80.0);
    EXPECT_EQ(get_signature(a, s), (signature{7, 8}));
}

TEST(names, combine_sections_names)
{
    arrangement a;
    a.sections = named<section>({"A", "B"});
    const uuid_for<section> sa{1, 8};
    const uuid_for<section> sb{2, 8};
    EXPECT_EQ(combine_sections_names(a, {sa, sb}), "A + B");
    EXPECT_EQ(combine_sections_names(a, {sa, sa}), "A + A");
    a.sections = named<section>({"A", "B", "A + B"});
    // The joined name is itself taken here, so a counter in brackets starts at 2 and goes on until
    // a name is free.
    EXPECT_EQ(combine_sections_names(a, {sa, sb}), "A + B (2)");
    a.sections = named<section>({"A", "B", "A + B", "A + B (2)"});
    EXPECT_EQ(combine_sections_names(a, {sa, sb}), "A + B (3)");
    // One unknown id empties the whole result instead of leaving a partial name such as "A".
    EXPECT_EQ(combine_sections_names(a, {sa, uuid_for<section>{9, 9}}), "");
    EXPECT_EQ(combine_sections_names(a, {}), "");
}

TEST(names, track_positions)
{
    const auto a = testing::make_arrangement(3, 0);
    const auto& o = a.track_order;
    const uuid_for<track> missing{9, 9};
    using set_t = persist::set<uuid_for<track>>;
    EXPECT_EQ(find_track(a, o[2]), 2);
    EXPECT_EQ(find_track(a, missing), -1);
    EXPECT_EQ(find_first_track(a, set_t{}), -1);
    EXPECT_EQ(find_last_track(a, set_t{}), -1);
    EXPECT_EQ(find_first_track(a, set_t{}.insert(o[1]).insert(o[2])), 1);
    EXPECT_EQ(find_last_track(a, set_t{}.insert(o[1]).insert(o[0])), 1);
    // An unknown track has position -1, which wins the search for the smallest position but loses
    // to 2 in the search for the largest.
    EXPECT_EQ(find_first_track(a, set_t{}.insert(missing).insert(o[2])), -1);
    EXPECT_EQ(find_last_track(a, set_t{}.insert(missing).insert(o[2])), 2);
    // With only unknown tracks the result is 0, not the -1 of an empty set, so 0 does not prove
    // that the first track is in the set.
    EXPECT_EQ(find_last_track(a, set_t{}.insert(missing)), 0);
    EXPECT_EQ(find_first_track(arrangement{}, set_t{}.insert(o[0])), -1);
}

TEST(names, get_or_add_audio)
{
    arrangement a;
    auto [b, id] = get_or_add_audio(a, "a.wav");
    auto drawn = a.generator;
    // Creating one id takes four draws. The copy is advanced by the same number to predict the
    // generator state of the result.
    drawn.discard(4);
    EXPECT_EQ(b.generator, drawn);
    EXPECT_EQ(b.audio_file_order, (persist::flex_vector<uuid_for<audio_file_tag>>{id}));
    auto [c, same] = get_or_add_audio(b, "a.wav");
    EXPECT_EQ(same, id);
    // A known path returns its id without drawing. A single draw would already make the
    // arrangements differ.
    EXPECT_EQ(c, b);
}

TEST(names, get_or_add_track)
{
    const auto a = testing::make_arrangement(1, 0);
    // Index 2 lies two past the only track, so the tracks at 1 and 2 are both created, and their
    // two ids cost eight draws.
    auto [b, id] = get_or_add_track(a, 2);
    ASSERT_EQ(b.track_order.size(), 3u);
    EXPECT_EQ(id, b.track_order[2]);
    EXPECT_EQ(b.tracks.at(b.track_order[1]).name, "002");
    EXPECT_EQ(b.tracks.at(id).name, "003");
    auto drawn = a.generator;
    drawn.discard(8);
    EXPECT_EQ(b.generator, drawn);

    // A negative index creates nothing and answers with the nil id, which callers have to expect.
    auto [c, nil] = get_or_add_track(a, -1);
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(c, a);
    auto [d, first] = get_or_add_track(a, 0);
    EXPECT_EQ(first, a.track_order[0]);
    EXPECT_EQ(d, a);
}

} // namespace
} // namespace osr::model

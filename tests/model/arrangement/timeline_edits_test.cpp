/*
 * Runs timeline actions through update on short timelines written as strings, one letter for each
 * section, and compares the resulting order. The helper ids turns a string into identifiers and
 * letters turns them back, so a table row reads as before and after. Edits go by position, which
 * lets a section occur more than once. Separate tests cover what the table does not express: an
 * exception, a longer timeline, cleanup against an arrangement, and the labels.
 */
#include "osr/model/arrangement/timeline_edits.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace osr::model {
namespace {

using ids_t = persist::flex_vector<uuid_for<section>>;

uuid_for<section> sec(char c)
{
    // The character code goes into the first word, where letters reads it back. The second word is
    // the same for every letter, so the first alone tells two identifiers apart.
    return {static_cast<std::uint64_t>(c), 8};
}

ids_t ids(const std::string& letters)
{
    ids_t result;
    for (char c : letters) {
        result = result.push_back(sec(c));
    }
    return result;
}

std::string letters(const ids_t& v)
{
    std::string s;
    for (const auto& id : v) {
        s += static_cast<char>(id.w0);
    }
    return s;
}

struct edit_case
{
    const char* name;
    std::string before;
    timeline_action action;
    std::string after;
};

class timeline_edits : public ::testing::TestWithParam<edit_case>
{
};

TEST_P(timeline_edits, positions_not_identifiers)
{
    const arrangement a;
    const auto& c = GetParam();
    // The arrangement is empty, so no letter names a section it holds. The edits in the table have
    // to work without finding their sections there.
    const auto result = update(timeline{ids(c.before)}, c.action, a);
    EXPECT_EQ(letters(result.ids), c.after) << c.name;
}

persist::set<std::size_t> index_set(std::initializer_list<std::size_t> v)
{
    persist::set<std::size_t> s;
    for (auto i : v) {
        s = s.insert(i);
    }
    return s;
}

// A single move counts its target before the item is taken out: moving 0 to 2 in ABC puts A in
// front of C, giving BAC. A move of several counts the target in what is left: taking 0 and 2 from
// ABCD leaves BD, and inserting AC at 1 gives BACD. Adds and block moves past the end append,
// while a replace or remove there changes nothing.
INSTANTIATE_TEST_SUITE_P(
    arrangement, timeline_edits,
    ::testing::Values(
        edit_case{"add appends", "AB", add_timeline_item_action{std::nullopt, sec('C')}, "ABC"},
        edit_case{"add at 0", "AB", add_timeline_item_action{0, sec('C')}, "CAB"},
        edit_case{"add past end", "AB", add_timeline_item_action{9, sec('C')}, "ABC"},
        edit_case{"add repeats", "AB", add_timeline_item_action{1, sec('A')}, "AAB"},
        edit_case{"add block", "AB", add_timeline_items_action{1, ids("CD")}, "ACDB"},
        edit_case{"add block past end", "AB", add_timeline_items_action{5, ids("CD")}, "ABCD"},
        edit_case{"add block append", "AB", add_timeline_items_action{std::nullopt, ids("C")},
                  "ABC"},
        edit_case{"replace", "ABA", replace_timeline_item_action{2, sec('C')}, "ABC"},
        edit_case{"replace past end", "AB", replace_timeline_item_action{2, sec('C')}, "AB"},
        edit_case{"replace after 0", "ABC", replace_timeline_items_after_action{0, sec('D')}, "AD"},
        edit_case{"replace after last", "ABC", replace_timeline_items_after_action{7, sec('D')},
                  "ABCD"},
        edit_case{"remove", "ABA", remove_timeline_item_action{0}, "BA"},
        edit_case{"remove past end", "AB", remove_timeline_item_action{2}, "AB"},
        edit_case{"move forward", "ABC", move_timeline_item_action{0, 2}, "BAC"},
        edit_case{"move to end", "ABC", move_timeline_item_action{0, 3}, "BCA"},
        edit_case{"move back", "ABC", move_timeline_item_action{2, 0}, "CAB"},
        edit_case{"move same", "ABC", move_timeline_item_action{1, 1}, "ABC"},
        edit_case{"move same past end", "ABC", move_timeline_item_action{9, 9}, "ABC"},
        edit_case{"move many", "ABCD", move_timeline_items_action{1, index_set({0, 2})}, "BACD"},
        edit_case{"move many past end", "ABCD", move_timeline_items_action{9, index_set({0, 1})},
                  "CDAB"},
        edit_case{"move missing", "ABC", move_timeline_items_action{0, index_set({5})}, "ABC"},
        edit_case{"clear", "ABC", clear_timeline_action{}, ""},
        edit_case{"change", "ABC", change_timeline_action{ids("DD")}, "DD"}));

TEST(timeline_edits_extra, move_from_past_end_throws)
{
    const arrangement a;
    // Position 2 is one past the last of the two items. A remove there leaves the timeline as it
    // is, but a move from there to another position throws.
    EXPECT_THROW(update(timeline{ids("AB")}, move_timeline_item_action{2, 0}, a),
                 std::out_of_range);
}

TEST(timeline_edits_extra, move_many_with_far_indices)
{
    const arrangement a;
    ids_t v;
    for (std::uint64_t k = 0; k < 41; ++k) {
        v = v.push_back(uuid_for<section>{k + 1, 8});
    }
    // The moved items keep their timeline order, 1 before 40, and land ahead of v[0], the first of
    // the items left behind.
    const auto result = update(timeline{v}, move_timeline_items_action{0, index_set({1, 40})}, a);
    ASSERT_EQ(result.ids.size(), 41u);
    EXPECT_EQ(result.ids[0], v[1]);
    EXPECT_EQ(result.ids[1], v[40]);
    EXPECT_EQ(result.ids[2], v[0]);
}

TEST(timeline_edits_extra, cleanup_drops_unknown_sections)
{
    arrangement a;
    for (char c : std::string{"AB"}) {
        section s;
        s.id = sec(c);
        a.sections = a.sections.insert(s);
    }
    // X is not among the sections of the arrangement, so it goes. The repeated A stays, since
    // cleanup drops unknown sections but not repeats.
    const auto result = update(timeline{ids("AXAB")}, cleanup_timeline_action{}, a);
    EXPECT_EQ(letters(result.ids), "AAB");
}

TEST(timeline_edits_extra, labels)
{
    const arrangement a;
    // Default-constructed actions are enough because these labels carry no positions or section
    // names. The two replace actions share one label.
    const std::vector<std::pair<timeline_action, std::string>> cases = {
        {add_timeline_item_action{}, "Add section to timeline"},
        {add_timeline_items_action{}, "Add sections to timeline"},
        {replace_timeline_item_action{}, "Replace sections in timeline"},
        {replace_timeline_items_after_action{}, "Replace sections in timeline"},
        {remove_timeline_item_action{}, "Remove section from timeline"},
        {move_timeline_item_action{}, "Move section in timeline"},
        {move_timeline_items_action{}, "Move sections in timeline"},
        {clear_timeline_action{}, "Clear timeline"},
        {change_timeline_action{}, "Extend timeline for playback"},
        {cleanup_timeline_action{}, "Cleanup timeline"},
    };
    for (const auto& [action, label] : cases) {
        EXPECT_EQ(describe(action, a), label);
    }
}

} // namespace
} // namespace osr::model

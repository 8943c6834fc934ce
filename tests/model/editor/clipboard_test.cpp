/*
 * Checks the clipboard by itself: a list of items and the index of the current one. Adding
 * compares the new item with those it holds before appending, selecting moves the index within the
 * list, and describe sums up an item's selection. Test items differ only in their copy time unless
 * a test changes more, so a list of numbers spells out a whole clipboard, both before and after an
 * action.
 */
#include "osr/model/editor/clipboard.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

using namespace test;

// The time is the item's mark: two calls with the same number and selection give equal items.
clipboard_item item_at(std::int64_t ns, selection sel = cursor{})
{
    clipboard_item item;
    item.selection = std::move(sel);
    item.copied_at = clipboard_time{std::chrono::nanoseconds{ns}};
    return item;
}

// The index is taken as given and not checked against the number of items.
clipboard with_items(std::initializer_list<std::int64_t> times, std::uint64_t selected)
{
    clipboard c;
    for (auto t : times) {
        c.items = c.items.push_back(item_at(t));
    }
    c.selected = selected;
    return c;
}

TEST(clipboard, adding)
{
    auto c = update(clipboard{}, add_to_clipboard_action{item_at(1)});
    // The first item becomes current at index 0.
    EXPECT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.selected, 0u);

    // Equal to the last: no append, the last becomes current.
    c = update(with_items({1, 2, 3}, 0), add_to_clipboard_action{item_at(3)});
    EXPECT_EQ(c, with_items({1, 2, 3}, 2));

    // Equal to the selected one, which is not the last: nothing changes.
    EXPECT_EQ(update(with_items({1, 2, 3}, 1), add_to_clipboard_action{item_at(2)}),
              with_items({1, 2, 3}, 1));

    // Differing only in the time point: appended.
    EXPECT_EQ(update(with_items({1, 2}, 1), add_to_clipboard_action{item_at(5)}),
              with_items({1, 2, 5}, 2));

    // The arrangement takes part in the comparison.
    auto other = item_at(2);
    // The time still equals that of the last item, so only the tempo keeps the two apart and the
    // item is appended.
    other.arrangement.bpm = 99.0;
    EXPECT_EQ(update(with_items({1, 2}, 1), add_to_clipboard_action{other}).items.size(), 3u);
}

TEST(clipboard, selecting)
{
    const auto c = with_items({1, 2, 3}, 0);
    // Valid indices are 0 to 2. Index 3 is one past the end and is ignored rather than limited to
    // 2.
    EXPECT_EQ(update(c, select_clipboard_action{3}), c);
    EXPECT_EQ(update(c, select_clipboard_action{2}).selected, 2u);
    // An empty clipboard has selected at 0 too, so the index alone does not prove that there is an
    // item.
    EXPECT_FALSE(current_clipboard_item(clipboard{}).has_value());
    EXPECT_EQ(current_clipboard_item(with_items({1, 2, 3}, 1)), item_at(2));
}

TEST(clipboard, labels)
{
    three_items f;
    // Positions refer to timeline items, so the item needs the timeline before describe can turn
    // them into seconds.
    auto labelled = [&](selection sel) {
        clipboard_item item = item_at(0, std::move(sel));
        item.timeline = f.state;
        return describe(item);
    };
    // The two points are 2.5 - 1.0 = 1.5 s apart, the length in the labels below.
    const auto s = at_seconds(f.items(), 1.0);
    const auto e = at_seconds(f.items(), 2.5);
    EXPECT_EQ(labelled(cursor{}), "Empty selection");
    // Without tracks the length is still shown. The plural starts at two, so 0 takes "track" and,
    // further down, "region".
    EXPECT_EQ(labelled(time_selection{{}, s, e, s, 0}), "1.50s time on 0 track");
    EXPECT_EQ(labelled(time_selection{tracks_of({f.t0}), s, e, s, 0}), "1.50s time on 1 track");
    EXPECT_EQ(labelled(time_selection{tracks_of({f.t0, f.t1, track_n(5)}), s, e, s, 0}),
              "1.50s time on 3 tracks");
    // A start outside the timeline counts as 0 s.
    EXPECT_EQ(labelled(time_selection{{}, f.p(9, 1.0), e, s, 0}), "2.50s time on 0 track");

    EXPECT_EQ(labelled(region_selection{}), "0 region");
    const auto px = make_pick(0, 0, f.t0, f.x, f.rx, 1, 2);
    const auto py = make_pick(1, 1, f.t1, f.y, f.ry, 1, 2);
    EXPECT_EQ(labelled(picks({px})), "1 region");
    EXPECT_EQ(labelled(picks({px, py})), "2 regions");
}

} // namespace
} // namespace osr::model

/*
 * Every change goes through apply, which replaces h with the history that update returns, so a
 * test is a sequence of steps on one running state. Times are counted from the fixed t0, so
 * whether two records merge depends on the numbers in the test and not on how fast it runs.
 */
#pragma once

// Shared by the history's tests: edits, gestures, documents and a fixture that
// applies history actions and reads the entries back.

#include "osr/model/app/history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace osr::model::test {

using std::chrono::milliseconds;

inline const history_time t0{std::chrono::seconds{1'700'000'000}};

inline history_time at_ms(std::int64_t ms)
{
    // For example, at_ms(2400) lies 2.4 s after t0, and 400 ms after at_ms(2000).
    return t0 + milliseconds{ms};
}

inline edit_action bpm(double value)
{
    return arrangement_action{change_bpm_action{value, {}}};
}

inline edit_action add_track()
{
    return arrangement_action{add_track_action{}};
}

// Adds a track after the selected ones and selects it: an edit that changes
// the arrangement and the selection.
inline edit_action add_track_after_selection()
{
    return edit_regions_action{add_track_after_selection_action{}};
}

inline const gesture_id drag{0x51, 0x52};
inline const gesture_id other_drag{0x61, 0x62};

inline editor_action scroll_to(double x)
{
    view_state v;
    v.offset_x = x;
    return update_view_action{v};
}

inline document_t document_with(arrangement a)
{
    document_t d;
    d.arrangement = std::move(a);
    // The editor is reset against d.arrangement because a has already been moved from.
    d.editor = reset_editor(editor{}, d.arrangement);
    return d;
}

struct history_fixture : ::testing::Test
{
    audio_cache cache;
    history h;

    void apply(history_action action)
    {
        // h is assigned only once update has returned, and a step that yields a real effect fails
        // the test here.
        auto [next, effect] = update(h, std::move(action), cache);
        EXPECT_TRUE(effect.is_noop());
        h = std::move(next);
    }
    void record(recordable_action action, std::int64_t ms)
    {
        apply(record_action{std::move(action), at_ms(ms)});
    }
    // The seed is fixed, so each call makes the same arrangement and a test can rebuild it for
    // comparison.
    void new_document(std::int64_t ms = 0) { record(clear_action{util::random_engine{7}}, ms); }

    // The reference reads from the present h; copy the entry if it is needed after another apply.
    const snapshot& entry(std::size_t i) const { return h.entries[i]; }
    std::string label(std::size_t i, std::size_t k = 0) const
    {
        // The action is described against its own entry's arrangement, not the current one, so
        // labels stay the same after an undo or a jump.
        return describe(entry(i).actions[k], entry(i).arrangement);
    }
    std::vector<std::string> labels(std::size_t i) const
    {
        std::vector<std::string> out;
        for (const auto& a : entry(i).actions)
            out.push_back(describe(a, entry(i).arrangement));
        return out;
    }
    double current_bpm() const { return current_arrangement(h).bpm; }
    std::size_t track_count() const { return current_arrangement(h).track_order.size(); }
};

} // namespace osr::model::test

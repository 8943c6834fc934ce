/*
 * Builds an arrangement and an editor over it, for tests that address sections by number. The
 * constructor fills the arrangement first, then appends the timeline ids and ends with a refresh,
 * which makes the editor from the arrangement. The helpers for transitions and lanes write to the
 * arrangement alone, so call refresh after them when the test goes on to use the editor.
 */
#pragma once

#include "edit_fixture.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace osr::model::test {

inline uuid_for<form> form_n(std::uint64_t n)
{
    // Form 1 gets the words 0x501 and 1, outside the 0x200 to 0x2ff range that numbers() reads as
    // a section.
    return {0x500 + n, n};
}

// Sections 1.. named "S1".. (8 beats at 120 bpm unless given), two tracks, a
// current form, and the timeline given by section numbers.
struct section_fixture
{
    arrangement a;
    editor e;

    section_fixture(std::initializer_list<std::uint64_t> timeline, std::size_t sections = 5,
                    double beats = 8.0)
    {
        arrangement_builder b;
        b.add_tracks(2);
        for (std::uint64_t n = 1; n <= sections; ++n) {
            b.add_section(section_n(n), beats);
            b.a.sections = b.a.sections.update(section_n(n), [&](section s) {
                s.name = "S" + std::to_string(n);
                return s;
            });
        }
        a = b.a;
        form f;
        f.id = form_n(1);
        a.forms = a.forms.insert(f);
        a.form_order = a.form_order.push_back(f.id);
        a.current_form = f.id;
        for (const auto n : timeline) {
            a.timeline.ids = a.timeline.ids.push_back(section_n(n));
        }
        refresh();
    }

    void refresh()
    {
        // The assignment below replaces the whole editor, so the selection is carried over by
        // hand.
        const auto sel = e.selection;
        e = edit_fixture::with_timeline(a);
        e.selection = sel;
    }

    const timeline_items& items() const { return e.timeline.items; }
    time_pos p(std::size_t i, double beats) const { return pos(items(), i, beats); }
    uuid_for<track> t(std::size_t i) const { return a.track_order[i]; }

    const form& current_form(const arrangement& arr) const
    {
        return arr.forms.at(arr.current_form);
    }

    void transition(std::uint64_t from, std::uint64_t to, float p)
    {
        a.forms = a.forms.update(a.current_form, [&](form f) {
            // A target of 0 is stored under the nil section id instead of a numbered one.
            f.transition_probabilities = f.transition_probabilities.set(
                {section_n(from), to == 0 ? uuid_for<section>{} : section_n(to)}, p);
            return f;
        });
    }

    void lane(std::uint64_t s, std::size_t track, std::initializer_list<region> regions)
    {
        a.sections = a.sections.update(section_n(s), [&](section sec) {
            sec.regions = sec.regions.set(t(track), lane_from(regions));
            return sec;
        });
    }

    // The section numbers of the timeline, 0 for sections made by the edit.
    static std::vector<std::uint64_t> numbers(const persist::flex_vector<uuid_for<section>>& ids)
    {
        std::vector<std::uint64_t> v;
        for (const auto& id : ids) {
            // The first word tells the kind of id and the second holds the number: 0x203 with 3
            // gives 3.
            v.push_back(id.w0 >= 0x200 && id.w0 < 0x300 ? id.w1 : 0);
        }
        return v;
    }
};

} // namespace osr::model::test

/*
 * Applies edits to forms and sections, words their undo labels, and reshapes the transition
 * probabilities between sections. A transition is a pair of section identifiers, from and to, used
 * as a map key. The copy functions extend that map when one section should behave like another,
 * and get_section_probabilities regroups it by starting section. Edits work on values and return
 * the new one.
 */
#include "osr/model/arrangement/forms.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <fmt/format.h>

#include <cmath>

namespace osr::model {

namespace {

// A label may be asked for after its section has gone, so a missing identifier yields a
// placeholder instead of an exception.
std::string section_name_or_invalid(const persist::table<section>& sections,
                                    const uuid_for<section>& id)
{
    const auto* s = sections.find(id);
    return s ? s->name : std::string{"Invalid section ID"};
}

} // namespace

bool is_valid_duration(double beats) noexcept
{
    // NaN would already fail the comparison; isfinite is needed to turn away positive infinity.
    return std::isfinite(beats) && beats > 0.0;
}

bool is_valid_bpm(double bpm) noexcept
{
    // The lower bound is exclusive and the upper one inclusive: 0 is refused and max_bpm itself is
    // accepted.
    return std::isfinite(bpm) && bpm > 0.0 && bpm <= max_bpm;
}

form update(form f, const form_action& action)
{
    // std::visit throws std::bad_variant_access on a valueless variant, so this case is answered
    // first with the form unchanged.
    if (action.valueless_by_exception()) {
        return f;
    }
    std::visit(detail::overloaded{
                   [&](const change_section_start_probability_action& a) {
                       f.start_probabilities = f.start_probabilities.set(a.section, a.probability);
                   },
                   [&](const change_section_probability_action& a) {
                       f.transition_probabilities =
                           f.transition_probabilities.set(a.transition, a.probability);
                   },
                   [&](const change_form_name_action& a) { f.name = a.name; },
               },
               action);
    return f;
}

section update(section s, const section_action& action)
{
    if (action.valueless_by_exception()) {
        return s;
    }
    std::visit(detail::overloaded{
                   [&](const change_section_name_action& a) { s.name = a.name; },
                   [&](const change_section_duration_action& a) {
                       // A zero, negative or non-finite length is ignored without an error, so a
                       // caller that needs to know must call is_valid_duration itself or compare
                       // the result.
                       if (is_valid_duration(a.duration)) {
                           s.duration = a.duration;
                       }
                   },
               },
               action);
    return s;
}

std::string describe(const form_action& action, const persist::table<section>& sections)
{
    return detail::visit_or(
        action, std::string{detail::neutral_label},
        detail::overloaded{
            [&](const change_section_start_probability_action& a) {
                return fmt::format("Change start probability of section '{}' to {:.2f}",
                                   section_name_or_invalid(sections, a.section), a.probability);
            },
            [&](const change_section_probability_action& a) {
                return fmt::format(
                    "Change probability from section '{}' to another section to {:.2f}",
                    section_name_or_invalid(sections, a.transition.first), a.probability);
            },
            [](const change_form_name_action& a) {
                return fmt::format("Change form name to: {}", a.name);
            },
        });
}

// The section supplies the name for the length label only; a rename shows just the new name. For a
// section "Verse" and a length of 16 the text is "Change section 'Verse' length to 16.00 beats".
std::string describe(const section_action& action, const section& s)
{
    return detail::visit_or(action, std::string{detail::neutral_label},
                            detail::overloaded{
                                [](const change_section_name_action& a) {
                                    return fmt::format("Change section name to: {}", a.name);
                                },
                                [&](const change_section_duration_action& a) {
                                    return fmt::format("Change section '{}' length to {:.2f} beats",
                                                       s.name, a.duration);
                                },
                            });
}

// Gives target the outgoing transitions of source, which keeps its own. With A to B at 0.5 and A
// to A at 0.2, copying A to D adds D to B at 0.5 and D to A at 0.2. The self-transition thus leads
// back to A, not to D.
form copy_transitions_from(form f, uuid_for<section> source, uuid_for<section> target)
{
    const auto original = f.transition_probabilities;
    auto result = original;
    for (const auto& [key, p] : original) {
        if (key.first == source) {
            // Overwrites an entry target already had for the same destination; its other entries
            // remain. Reading from original keeps new entries out of the loop.
            result = result.set(transition{target, key.second}, p);
        }
    }
    f.transition_probabilities = std::move(result);
    return f;
}

// The counterpart for incoming transitions: B to A at 0.5 and A to A at 0.2 add B to D and A to D
// with the same numbers. Calling both copy functions one after the other, in either order, also
// turns A to A into D to D.
form copy_transitions_into(form f, uuid_for<section> source, uuid_for<section> target)
{
    const auto original = f.transition_probabilities;
    auto result = original;
    for (const auto& [key, p] : original) {
        if (key.second == source) {
            result = result.set(transition{key.first, target}, p);
        }
    }
    f.transition_probabilities = std::move(result);
    return f;
}

// Turns the flat map into one map of destinations per starting section. From A to B at 0.5, A to C
// at 0 and B to C at NaN, only A with B at 0.5 remains. A section with no positive outgoing
// probability has no entry at all, so readers must expect a missing key.
section_probabilities get_section_probabilities(const persist::map<transition, float>& transitions)
{
    section_probabilities result;
    for (const auto& [key, p] : transitions) {
        if (p > 0.0f) { // also leaves NaN out
            const auto to = key.second;
            // Depends on update passing an empty map the first time a starting section is met;
            // later destinations are added to what is there.
            result = result.update(key.first, [&](const persist::map<uuid_for<section>, float>& m) {
                return m.set(to, p);
            });
        }
    }
    return result;
}

} // namespace osr::model

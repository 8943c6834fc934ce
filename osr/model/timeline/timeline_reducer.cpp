/*
 * Carries the timeline state from one value to the next. update() applies a single action to a
 * state taken by value and returned, while sync_timeline_state() decides after an edit whether the
 * items need rebuilding at all. A rebuild makes new items from the arrangement, then updates the
 * current and the next choices from the old items to the new ones. A rebuild or a new form also
 * clears `done`, so that generation can go on.
 */
#include "osr/model/timeline/timeline_actions.hpp"

#include "osr/model/timeline/items_update.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/util/uuid.hpp"

#include <utility>

namespace osr::model {

namespace {

using detail::overloaded;

timeline_state sync_with(timeline_state state, const arrangement& a)
{
    auto items = make_timeline_items(a, a.timeline.ids, state.items);
    // Both passes draw the new items afresh.
    region_draw_memo memo;
    // The current choices come before the next ones and share the generator and the memo with
    // them, so changing the order could change what is drawn.
    state.curr = update_timeline_choices(state.generator, state.items, items, std::move(state.curr),
                                         false, &memo);
    state.next = update_timeline_choices(state.generator, state.items, items, std::move(state.next),
                                         true, &memo);
    // Replaced only now, because both passes above read the old items from the state.
    state.items = std::move(items);
    // Kept so that later calls can tell by comparing identifiers whether the state is in step with
    // an arrangement.
    state.ids = a.timeline.ids;
    state.done = false;
    return state;
}

bool same_current_form(const arrangement& old_a, const arrangement& new_a)
{
    if (old_a.current_form != new_a.current_form) {
        return false;
    }
    // A missing form reads as an empty one with the nil identifier.
    static const form empty{};
    const form* old_f = old_a.forms.find(old_a.current_form);
    const form* new_f = new_a.forms.find(new_a.current_form);
    // Two missing forms therefore compare equal, and the static `empty` lets the references bind
    // without copying a form.
    const form& o = old_f != nullptr ? *old_f : empty;
    const form& n = new_f != nullptr ? *new_f : empty;
    return o.id == n.id && o.name == n.name && o.start_probabilities == n.start_probabilities &&
           o.transition_probabilities == n.transition_probabilities;
}

} // namespace

timeline_state update(timeline_state state, timeline_state_action action, const arrangement& a)
{
    return std::visit(overloaded{
                          [&](expand_timeline_action& act) {
                              return expand_timeline(a, std::move(state), act.duration,
                                                     act.options);
                          },
                          [&](rechoose_timeline_action&) {
                              // The choices prepared earlier become current; the old ones, now in
                              // `next`, are overwritten by a fresh draw.
                              std::swap(state.curr, state.next);
                              state.next = make_timeline_choices(state.generator, state.items);
                              // The lambdas hold `state` by reference, so a plain return would
                              // copy it.
                              return std::move(state);
                          },
                          [&](sync_timeline_action&) { return sync_with(std::move(state), a); },
                          [&](set_timeline_generator_action& act) {
                              // Choices already drawn stay as they are.
                              state.generator = std::move(act.generator);
                              return std::move(state);
                          },
                          [&](new_timeline_gesture_action&) {
                              state.gesture = util::random_uuid<timeline_gesture>(state.generator);
                              return std::move(state);
                          },
                          [&](reset_timeline_form_action&) {
                              // Items and choices are left alone; only the form and the `done`
                              // flag change.
                              state.form = a.current_form;
                              state.done = false;
                              return std::move(state);
                          },
                      },
                      action);
}

timeline_state sync_timeline_state(arrangement old_arrangement, arrangement new_arrangement,
                                   timeline_state state)
{
    // Handled before the content test, so that a changed form is kept even when the state is
    // returned without a rebuild.
    if (!same_current_form(old_arrangement, new_arrangement)) {
        state.form = new_arrangement.current_form;
        state.done = false;
    }
    // Cheapest comparisons first; persistent containers compare equal at once
    // when the edit left them shared.
    const bool same_content = old_arrangement.bpm == new_arrangement.bpm &&
                              old_arrangement.signature == new_arrangement.signature &&
                              old_arrangement.track_order == new_arrangement.track_order &&
                              old_arrangement.sections == new_arrangement.sections;
    // Either the edit left the timeline's order alone or the state already has the new one. If an
    // edit appends C to A, B and the state already holds A, B, C, nothing is rebuilt and the
    // choices stay.
    if (same_content && (old_arrangement.timeline.ids == new_arrangement.timeline.ids ||
                         new_arrangement.timeline.ids == state.ids)) {
        return state;
    }
    return sync_with(std::move(state), new_arrangement);
}

} // namespace osr::model

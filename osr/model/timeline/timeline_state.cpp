/*
 * Builds a timeline by drawing sections from an arrangement's forms and appending them until a
 * duration is covered. The duration overload of expand_timeline loops over choose_section and
 * hands each placeable result to the single-section overload, which extends items, curr, next and
 * ids together. These draws advance the engine kept in the state, so their order decides what a
 * given seed yields. generate_timeline_ids makes a similar walk through the current form but
 * returns only ids and a length. Limits on redraws and on sections that take no time keep both
 * loops finite.
 */
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/util/log.hpp"

#include <cmath>

namespace osr::model {

// The result refers into `a` or to one shared static, so it must not outlive the arrangement.
const osr::model::form& form_or_empty(const arrangement& a, uuid_for<osr::model::form> id)
{
    static const osr::model::form empty{};
    const auto* f = a.forms.find(id);
    return f != nullptr ? *f : empty;
}

timeline_state initial_timeline(const util::random_engine& engine, const arrangement& a,
                                persist::flex_vector<uuid_for<section>> ids)
{
    timeline_state state;
    // The engine is copied, so drawing for this timeline leaves the caller's engine where it was.
    state.generator = engine;
    state.items = make_timeline_items(a, ids);
    state.ids = std::move(ids);
    // curr is drawn before next from the same engine; swapping the two lines would change the
    // outcome for a given seed.
    state.curr = make_timeline_choices(state.generator, state.items);
    state.next = make_timeline_choices(state.generator, state.items);
    state.form = a.current_form;
    return state;
}

timeline_state initial_timeline(const util::random_engine& engine, const arrangement& a)
{
    return initial_timeline(engine, a, a.timeline.ids);
}

timeline_state expand_timeline(const arrangement& a, timeline_state state,
                               uuid_for<section> section_id)
{
    const section* s = a.sections.find(section_id);
    if (s == nullptr) {
        util::logger()->error("section id {} not found, corrupted document?",
                              util::uuid_to_string(section_id));
        return state;
    }
    const double bpm = section_bpm(a, *s);
    if (!placed_length(*s, bpm)) {
        util::logger()->error("section id {} has no valid length, not placed",
                              util::uuid_to_string(section_id));
        return state;
    }
    const bool first = state.items.empty();
    const seconds start = first ? seconds{0.0} : state.items.back().end;
    // Must run before the new item is pushed: it reads the last item's overhangs, and the current
    // size is the index the new item will get.
    auto overhangs = update_overhangs(first ? overhang_list{} : state.items.back().overhangs, *s,
                                      state.items.size(), bpm, start);
    // The state is ours: the lists grow in place where no other state shares them.
    state.items = std::move(state.items)
                      .push_back(timeline_item{
                          section_id, start, seconds{start.count() + s->duration / bpm * 60.0},
                          audio::beats_t{s->duration}, bpm, section_signature(a, *s), s->regions,
                          std::move(overhangs)});
    region_draw_memo memo;
    state.curr = std::move(state.curr)
                     .push_back(timeline_choice{section_id,
                                                choose_regions(state.generator, s->regions, memo)});
    state.next = std::move(state.next)
                     .push_back(timeline_choice{section_id,
                                                choose_regions(state.generator, s->regions, memo)});
    // The fourth list grows last. Both early returns come before the first push, so the lists
    // never differ in length on return.
    state.ids = std::move(state.ids).push_back(section_id);
    return state;
}

// With 10 sections in the order and 5 regions in `s`, the cost is 32 + 10 + 1 + 2 * 5 = 53, so
// 2474 such sections reach the limit of 131072.
std::size_t expansion_work(const arrangement& a, const section& s)
{
    std::size_t regions = 0;
    for (const auto& [track, lane] : s.regions) {
        regions += lane.size();
    }
    return expansion_section_cost + a.section_order.size() + 1 + 2 * regions;
}

namespace {

// Makes the same two checks as the single-section expand_timeline, so a section that passes here
// is certain to be appended there.
bool placeable(const arrangement& a, const section* s)
{
    return s != nullptr && placed_length(*s, section_bpm(a, *s)).has_value();
}

bool takes_no_time(const timeline_item& item)
{
    // Written as a negated comparison so that a NaN length also counts as taking no time.
    return !(item.end.count() - item.start.count() >= min_section_seconds);
}

// The items at the end that took no time, in a row (up to the limit): the
// run an expansion goes on counting, so that calls stopped short by the
// bound of work end generation where one unbounded call would.
std::size_t trailing_empty_sections(const timeline_items& items)
{
    std::size_t n = 0;
    // Walks back from the end: lengths of 2 s, 0 s and 0 s give 2. Testing i > 0 first keeps i - 1
    // from wrapping on an empty list.
    for (auto i = items.size(); i > 0 && n < max_consecutive_empty_sections; --i) {
        if (!takes_no_time(items[i - 1])) {
            break;
        }
        ++n;
    }
    return n;
}

} // namespace

timeline_state expand_timeline(const arrangement& a, timeline_state state, seconds duration,
                               const timeline_generation_options& options)
{
    if (state.done) {
        return state;
    }
    // No time can be reached beyond an infinite one: place what an empty
    // timeline always places and stop.
    if (!std::isfinite(duration.count())) {
        // With a duration of 0 an empty timeline still gets one section, because the duration test
        // below is skipped while there are no items.
        duration = seconds{0.0};
    }
    // A call stops only right after placing a section, so a run of redraws
    // never spans two calls; a run of sections that took no time does.
    std::size_t redraws = 0;
    std::size_t empty_sections = trailing_empty_sections(state.items);
    std::size_t work = 0;
    for (;;) {
        // A timeline that ends exactly at the duration covers it: an end of 10 s stops for 10 s
        // but draws again for 10.5 s.
        if (!state.items.empty() && !(duration > state.items.back().end)) {
            break;
        }
        // Tested before the draw with work starting at 0, so even a call whose first section
        // exceeds the limit makes progress.
        if (work >= max_expansion_work) {
            break;
        }
        const auto c = choose_section(state.generator, a, state.items, state.form, options);
        // Kept even when no section came back, so the state names the form in which the choice
        // ended.
        state.form = c.form;
        if (!c.section) {
            state.done = true;
            break;
        }
        const section* s = a.sections.find(*c.section);
        if (!placeable(a, s)) {
            if (s == nullptr) {
                util::logger()->warn(
                    "chosen section could {} not be found, probably dealing with an old "
                    "document with section probabilities for removed sections",
                    util::uuid_to_string(*c.section));
            } else {
                util::logger()->warn("chosen section {} has no valid length, skipped",
                                     util::uuid_to_string(*c.section));
            }
            // Every section the form can yield may be unplaceable: end
            // generation rather than draw for ever.
            if (++redraws >= max_consecutive_redraws) {
                util::logger()->warn(
                    "no section could be placed in {} draws, timeline generation ends", redraws);
                state.done = true;
                break;
            }
            // Nothing was appended, so the next draw follows the same last item again, and the
            // skipped section adds no work.
            continue;
        }
        redraws = 0;
        state = expand_timeline(a, std::move(state), *c.section);
        work += expansion_work(a, *s);
        // back() is the section just placed, which the placeable test above guarantees.
        if (!takes_no_time(state.items.back())) {
            empty_sections = 0;
        } else if (++empty_sections >= max_consecutive_empty_sections) {
            // Sections that last no time, repeated or on a cycle, would never
            // reach the duration.
            util::logger()->warn("{} sections in a row took no time, timeline generation ends",
                                 empty_sections);
            state.done = true;
            break;
        }
    }
    return state;
}

section_choice choose_section(util::random_engine& engine, const arrangement& a,
                              const timeline_items& items, uuid_for<osr::model::form> form,
                              const timeline_generation_options& options)
{
    if (form.is_nil()) {
        return {std::nullopt, {}};
    }
    persist::set<uuid_for<osr::model::form>> tried;
    auto f = form;
    for (;;) {
        // The first pass over a timeline with items continues from its last section. Later passes,
        // and an empty timeline, use a form's start probabilities instead.
        const bool fresh = !tried.empty() || items.empty();
        if (fresh && options.random_form) {
            const auto g = choose_next_form(engine, a.form_order, tried);
            if (!g) {
                return {std::nullopt, f};
            }
            f = *g;
        }
        // A form that is gone reads as one without probabilities.
        const auto& record = form_or_empty(a, f);
        const auto s = fresh ? choose_start_section(engine, record.start_probabilities)
                             : choose_next_section(engine, a.section_order, items.back().section_id,
                                                   record, options);
        // Must be read before the insert, which would make it true each time. Without random_form,
        // f stays the same, so a second pass finds it here and the loop ends.
        const bool tried_before = tried.count(f) != 0;
        tried = tried.insert(f);
        if (!options.repeat_on_end || s || tried.size() >= a.form_order.size() || tried_before) {
            return {s, f};
        }
    }
}

std::optional<uuid_for<form>> choose_next_form(util::random_engine& engine,
                                               persist::flex_vector<uuid_for<form>> form_order,
                                               persist::set<uuid_for<form>> tried)
{
    const auto weight = [&](const uuid_for<form>& f) { return tried.count(f) != 0 ? 0.0 : 1.0; };
    double total = 0.0;
    for (const auto& f : form_order) {
        total += weight(f);
    }
    // With forms A, B, C and A tried, total is 2. A unit draw of 0.6 gives x = 1.2, which passes A
    // (weight 0) and B (leaving 0.2) and picks C. When all are tried, x is 0 and the strict
    // comparison below picks none.
    double x = util::unit_double(engine) * total + 0.0;
    for (const auto& f : form_order) {
        const double w = weight(f);
        if (x < w) {
            return f;
        }
        x -= w;
    }
    return std::nullopt;
}

std::pair<persist::flex_vector<uuid_for<section>>, seconds>
generate_timeline_ids(util::random_engine& engine, const arrangement& a, seconds duration)
{
    auto ids = persist::flex_vector<uuid_for<section>>{}.transient();
    double length = 0.0;
    // An unbounded duration would take sections for ever along a cycle.
    if (!std::isfinite(duration.count())) {
        return {std::move(ids).persistent(), seconds{length}};
    }
    const auto& f = form_or_empty(a, a.current_form);
    const timeline_generation_options plain{};
    std::optional<uuid_for<section>> previous;
    const auto draw = [&] {
        // previous is set only when a section is kept, so a skipped one does not become the
        // predecessor of the next draw.
        return previous ? choose_next_section(engine, a.section_order, *previous, f, plain)
                        : choose_start_section(engine, f.start_probabilities);
    };
    std::size_t redraws = 0;
    std::size_t empty_sections = 0;
    for (auto s = draw(); s; s = draw()) {
        const section* sec = a.sections.find(*s);
        const auto seconds_of =
            sec != nullptr ? placed_length(*sec, section_bpm(a, *sec)) : std::optional<seconds>{};
        if (!seconds_of) {
            if (++redraws >= max_consecutive_redraws) {
                break;
            }
            continue;
        }
        redraws = 0;
        const double x = length + seconds_of->count();
        // The first section that would overshoot ends the walk, and no shorter one is tried: at 9
        // s of 10 s, a 2 s section stops it and the length stays 9.
        if (x > duration.count()) {
            break;
        }
        const bool advances = x - length >= min_section_seconds;
        // Leaves before the push, so the section that reaches the limit is dropped here, whereas
        // expand_timeline places it and then stops.
        if (!advances && ++empty_sections >= max_consecutive_empty_sections) {
            break;
        }
        if (advances) {
            empty_sections = 0;
        }
        length = x;
        ids.push_back(*s);
        previous = s;
    }
    return {std::move(ids).persistent(), seconds{length}};
}

seconds timeline_ids_length(const arrangement& a,
                            const persist::flex_vector<uuid_for<section>>& ids)
{
    double length = 0.0;
    for (const auto& id : ids) {
        const auto& s = a.sections.at(id);
        // A section without a valid length adds nothing, and an id listed twice counts twice.
        if (const auto l = placed_length(s, section_bpm(a, s))) {
            length += l->count();
        }
    }
    return seconds{length};
}

timeline_state::timeline_state() = default;
timeline_state::timeline_state(const timeline_state&) = default;
timeline_state::timeline_state(timeline_state&&) noexcept = default;
timeline_state& timeline_state::operator=(const timeline_state&) = default;
timeline_state& timeline_state::operator=(timeline_state&&) noexcept = default;
timeline_state::~timeline_state() = default;
// Compares the generator too, so timelines with equal sections differ if their engines stand at
// different points.
bool timeline_state::operator==(const timeline_state&) const = default;

} // namespace osr::model

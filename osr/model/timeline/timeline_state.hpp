#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/timeline/draws.hpp"
#include "osr/model/timeline/items.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/set.hpp"
#include "osr/util/random.hpp"
#include "osr/util/uuid.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace osr::model {

// Tag of the identifier that names the gesture a timeline's changes belong to.
struct timeline_gesture
{
};

// The generated timeline. `ids`, `items`, `curr` and `next` always have the
// same length, and element i of each refers to the same placed section.
struct timeline_state
{
    util::random_engine generator; // feeds every draw for this timeline
    persist::flex_vector<uuid_for<section>> ids;
    timeline_items items;
    timeline_choices curr;           // what sounds now
    timeline_choices next;           // drawn ahead, takes over on a re-choice
    bool done = false;               // generation found no further section
    uuid_for<osr::model::form> form; // the form the next section is drawn from
    uuid_for<timeline_gesture> gesture;

    // Defined in one unit: the implicit members of this large aggregate would be
    // compiled again in every unit that copies, moves or compares it.
    timeline_state();
    timeline_state(const timeline_state&);
    timeline_state(timeline_state&&) noexcept;
    timeline_state& operator=(const timeline_state&);
    timeline_state& operator=(timeline_state&&) noexcept;
    ~timeline_state();
    bool operator==(const timeline_state&) const;
};

struct section_choice
{
    std::optional<uuid_for<osr::model::section>> section; // none: no further section
    uuid_for<osr::model::form> form;                      // the form in use when the choice ended
    bool operator==(const section_choice&) const = default;
};

// Expansion gives up after this many passes in a row that place nothing
// (chosen sections that are missing or have no valid length).
inline constexpr std::size_t max_consecutive_redraws = 256;
// ...and after this many sections in a row that advance no time (sections of
// length 0 repeated or on a cycle). A section shorter than min_section_seconds
// counts as one of those: tiny lengths or huge tempos would otherwise yield
// millions of items per second of timeline. The row is read off the items at
// the end of the timeline, so it goes on across calls.
inline constexpr std::size_t max_consecutive_empty_sections = 64;
inline constexpr double min_section_seconds = 0.001;
// One expansion to a duration does a bounded amount of work, so that a far
// duration (a start or a jump hours away) holds the store thread for a
// bounded time. A placed section costs expansion_section_cost, one more per
// candidate of its successor's draw (the section order and the end) and two
// per region (its current and next draws). Expansion stops short after the
// section that reaches max_expansion_work, without setting `done`; a later
// call goes on from there.
inline constexpr std::size_t expansion_section_cost = 32;
inline constexpr std::size_t max_expansion_work = std::size_t{1} << 17;
std::size_t expansion_work(const arrangement& a, const section& s);

timeline_state initial_timeline(const util::random_engine& engine, const arrangement& a,
                                persist::flex_vector<uuid_for<section>> ids);
timeline_state initial_timeline(const util::random_engine& engine, const arrangement& a);

// The state with `section_id` appended (unchanged when it cannot be placed).
timeline_state expand_timeline(const arrangement& a, timeline_state state,
                               uuid_for<section> section_id);

// The state grown until it covers `duration`, generation ends or the work
// passes max_expansion_work.
timeline_state expand_timeline(const arrangement& a, timeline_state state, seconds duration,
                               const timeline_generation_options& options);

section_choice choose_section(util::random_engine& engine, const arrangement& a,
                              const timeline_items& items, uuid_for<osr::model::form> form,
                              const timeline_generation_options& options);

// A form drawn uniformly among those of `form_order` not in `tried`.
std::optional<uuid_for<form>> choose_next_form(util::random_engine& engine,
                                               persist::flex_vector<uuid_for<form>> form_order,
                                               persist::set<uuid_for<form>> tried);

// Whole sections of the current form that fit in `duration`, and their
// length.
std::pair<persist::flex_vector<uuid_for<section>>, seconds>
generate_timeline_ids(util::random_engine& engine, const arrangement& a, seconds duration);

// Throws std::out_of_range "key not found" for a missing section.
seconds timeline_ids_length(const arrangement& a,
                            const persist::flex_vector<uuid_for<section>>& ids);

// The arrangement's form `id`, or an empty form when there is none.
const osr::model::form& form_or_empty(const arrangement& a, uuid_for<osr::model::form> id);

} // namespace osr::model

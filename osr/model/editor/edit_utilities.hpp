#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/grid.hpp"
#include "osr/model/editor/selection_actions.hpp"
#include "osr/util/beats.hpp"

#include <cstddef>
#include <set>
#include <utility>

namespace osr::model {

// The timeline changed and the selection updated against the new one; both
// unchanged when the timeline action changes nothing.
std::pair<arrangement, editor> update_timeline_and_selection(arrangement a, editor e,
                                                             const timeline_action& timeline_act,
                                                             const selection_action& selection_act);

// The region, taken to start at its start_time + `offset`, cut to end at
// `time` (or to start there). Cuts of 0.01 beats or less change nothing.
region cut_region_end(double bpm, region r, audio::beats_t time, audio::beats_t offset);
region cut_region_start(double bpm, region r, audio::beats_t time, audio::beats_t offset);

// The first position of `id`; the last position when it is absent, 0 for an
// empty order.
std::size_t section_position(const persist::flex_vector<uuid_for<section>>& order,
                             uuid_for<section> id);

// The first group number from `wanted` on (1 to 511, 511 followed by 1) that
// `used` lacks; a `wanted` outside 1 to 511 starts the search at 1. Throws
// std::runtime_error "no available group!" when all are used.
int next_available_group(const std::set<int>& used, int wanted);

// The current form's transition from each section of `ids` to the next set to
// 100 percent.
arrangement make_path_in_graph_for_sections(arrangement a,
                                            const persist::flex_vector<uuid_for<section>>& ids);

// One grid step in beats; 0 for no grid or an unusable signature.
double grid_to_beats(const signature& sig, const grid& g);

// The nearest grid the editor offers: one bar, or a power of two from 2 to 64,
// with a tuplet folded into a plain division where it amounts to one.
grid normalize_grid(const signature& sig, const grid& g);

} // namespace osr::model

#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/model/editor/region_copy.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/util/beats.hpp"
#include "osr/util/random.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace osr::model {

using removed_region_fn = std::function<void(std::size_t, const region&)>;

// Clears beats [start, end) of a lane: regions inside leave it, regions
// crossing an edge are cut back, a region spanning the range is split in two.
// Every removed part longer than 0.01 beats is reported with the lane position
// of its source region. Returns the lane and the position where regions that
// fill the range belong. An end before the start clears nothing.
std::pair<lane, std::size_t> clear_time(util::random_engine& engine, double bpm, lane regions,
                                        audio::beats_t start, audio::beats_t end,
                                        const removed_region_fn& on_removed);
std::pair<lane, std::size_t> clear_time(util::random_engine& engine, double bpm, lane regions,
                                        audio::beats_t start, audio::beats_t end);
// The same drawing from an arrangement's generator, which keeps sharing its
// state with earlier versions unless a region is split.
std::pair<lane, std::size_t> clear_time(shared_generator& engine, double bpm, lane regions,
                                        audio::beats_t start, audio::beats_t end);

// Clears and insertions made in turn on one lane. With `copy`, for a run of
// many, they change a copy of the lane, which becomes a lane once at the end,
// instead of rewriting the lane's nodes each time.
class lane_writer
{
public:
    lane_writer(lane regions, bool copy);

    // How many writes into a lane of `size` regions make a copy worth it.
    static std::size_t writes_worth_a_copy(std::size_t size)
    {
        return std::max<std::size_t>(4, size / 32);
    }

    // clear_time on the lane as written so far.
    std::size_t clear_time(shared_generator& engine, double bpm, audio::beats_t start,
                           audio::beats_t end);
    // Inserts before position i.
    void insert(std::size_t i, region r);
    // The lane written; the lane as given when nothing was cleared or inserted.
    lane finish() &&;

private:
    lane lane_;
    std::vector<region> copy_;
    bool copied_ = false;
    bool written_ = false;
};

// The parts of regions inside the selection on its tracks, each under a new
// identifier from `engine`. Throws std::out_of_range "key not found" for an
// item in the range whose section the arrangement lacks.
regions_copy copy_time(const arrangement& a, const timeline_state& state, const time_selection& sel,
                       util::random_engine& engine);
// The same with the arrangement's own generator, returned advanced.
std::pair<regions_copy, arrangement> copy_time(arrangement a, const timeline_state& state,
                                               const time_selection& sel);

// The parts inside the selection cut out; whole regions keep their ids.
std::pair<regions_copy, arrangement> cut_time(arrangement a, const timeline_state& state,
                                              time_selection sel);

// The range cleared on `tracks` in every item it touches; nothing moves to
// close the gap.
arrangement delete_time(arrangement a, const editor& e, track_id_set tracks, seconds start,
                        seconds end);

} // namespace osr::model

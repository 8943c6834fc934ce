#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/map.hpp"
#include "osr/persist/set.hpp"
#include "osr/util/random.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace osr::model {

// A section's lanes: one lane of regions per track.
using lane_map = persist::map<uuid_for<track>, lane>;

struct timeline_generation_options
{
    bool repeat = false;        // the next section is the one just placed
    bool repeat_on_end = false; // a form that ends starts again instead of ending the timeline
    bool random_form = false;   // a form start takes a form drawn among those not tried yet
    bool operator==(const timeline_generation_options&) const = default;
};

// Identifiers of every region of every lane.
std::unordered_set<uuid_for<region>, util::uuid_hash> get_lane_regions(const lane_map& lanes);

// `chosen` with the regions of `lanes` that sound in this draw added. Regions
// that also appear in `excluded_lanes` take no part, so a redraw of an item
// that only gained regions keeps the earlier outcome of the others. An
// outcome equal to `same_as` is that set itself, shared.
persist::set<uuid_for<region>> choose_regions(util::random_engine& engine, const lane_map& lanes,
                                              const lane_map& excluded_lanes,
                                              persist::set<uuid_for<region>> chosen,
                                              const persist::set<uuid_for<region>>* same_as = nullptr);

// What fresh draws (nothing excluded, nothing chosen before) read of the
// lanes they draw over and the sets they built, kept while one caller draws
// several choices: the timeline draws each new item twice, its current and
// its next choice, and a section may stand at several items. A later draw
// over the same lanes reads them no more, and where it sounds the same
// regions as the one before it shares that set instead of building an equal
// one. Holds, per distinct lanes, an entry per region that takes part.
class region_draw_memo
{
public:
    region_draw_memo();
    ~region_draw_memo();

private:
    friend persist::set<uuid_for<region>> choose_regions(util::random_engine&, const lane_map&,
                                                         region_draw_memo&,
                                                         const persist::set<uuid_for<region>>*);
    struct lanes_draws;
    // By the identity of the lanes, which each entry holds.
    std::unordered_map<const void*, std::unique_ptr<lanes_draws>> lanes_;
};

// choose_regions(engine, lanes, {}, {}, same_as): the same draws and the same
// set, through `memo`.
persist::set<uuid_for<region>> choose_regions(util::random_engine& engine, const lane_map& lanes,
                                              region_draw_memo& memo,
                                              const persist::set<uuid_for<region>>* same_as = nullptr);

// The section that opens a form; none when the draw lands past every weight.
std::optional<uuid_for<section>>
choose_start_section(util::random_engine& engine,
                     const persist::map<uuid_for<section>, float>& start_probabilities);

// The section after `current`, drawn among `candidates` and the end of the form
// (none). With `repeat` set it is `current` and nothing is drawn.
std::optional<uuid_for<section>>
choose_next_section(util::random_engine& engine, persist::flex_vector<uuid_for<section>> candidates,
                    uuid_for<section> current, const form& f,
                    const timeline_generation_options& options);

namespace detail {

// The draw steps every choice above is made of; each takes a fixed number of
// generator outputs so that a stored generator replays the same piece.

// One output: [0, 1) in single precision.
inline float unit_draw(util::random_engine& engine)
{
    return util::unit_float(engine);
}
// uniform_draw of the output `y`.
inline float uniform_draw_of(std::uint32_t y, float b)
{
    return util::unit_float_of(y) * b + 0.0f;
}
// One output: [0, b) in single precision.
inline float uniform_draw(util::random_engine& engine, float b)
{
    return unit_draw(engine) * b + 0.0f;
}
// [0, m] for m below 2^32 - 1, by rejection: one output or more.
std::uint32_t integer_draw(util::random_engine& engine, std::uint32_t m);

// Shuffles `n` entries through `swap(i, j)`, two positions per draw where
// the range allows it.
template <class Swap>
void shuffle_positions(util::random_engine& engine, std::size_t n, Swap&& swap)
{
    if (n < 2) {
        return;
    }
    const std::uint64_t max32 = 0xffffffffu;
    if (max32 / n >= n) {
        std::size_t i = 1;
        if (n % 2 == 0) {
            swap(1, integer_draw(engine, 1));
            i = 2;
        }
        while (i < n) {
            const auto r = static_cast<std::uint64_t>(i) + 1;
            const auto x = integer_draw(engine, static_cast<std::uint32_t>(r * (r + 1) - 1));
            swap(i, static_cast<std::size_t>(x / (r + 1)));
            swap(i + 1, static_cast<std::size_t>(x % (r + 1)));
            i += 2;
        }
    } else {
        for (std::size_t i = 1; i < n; ++i) {
            swap(i, integer_draw(engine, static_cast<std::uint32_t>(i)));
        }
    }
}

} // namespace detail

} // namespace osr::model

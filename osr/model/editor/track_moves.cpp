/*
 * Shifts a set of tracks along the track order, or moves the selected tracks as one block within
 * it. Both overloads work from the arrangement's track_order; the first returns a new set of ids,
 * the second a rewritten order.
 */
#include "osr/model/editor/track_moves.hpp"

#include "osr/model/editor/selection_queries.hpp"

namespace osr::model {

track_id_set move_track_selection(const arrangement& a, const track_id_set& tracks,
                                  std::int64_t offset)
{
    const auto& order = a.track_order;
    const auto n = static_cast<std::int64_t>(order.size());
    track_id_set moved;
    // Also keeps the negation and subtraction below from overflowing for extreme offsets.
    if (offset > n || offset < -n) {
        return moved;
    }
    // These bounds keep both i and i + offset inside the order: with 5 tracks and offset -2, i
    // runs from 2 to 4 and lands on 0 to 2.
    const std::int64_t first = offset >= 0 ? 0 : -offset;
    const std::int64_t last = offset >= 0 ? n - offset : n;
    for (std::int64_t i = first; i < last; ++i) {
        if (tracks.count(order[static_cast<std::size_t>(i)]) != 0) {
            moved = moved.insert(order[static_cast<std::size_t>(i + offset)]);
        }
    }
    return moved;
}

std::pair<arrangement, editor> move_track_selection(arrangement a, editor e, std::uint64_t position)
{
    const auto tracks = track_selection(e.selection);
    std::uint64_t k = 0;
    std::uint64_t p = position;
    track_order_t block;
    track_order_t rest = a.track_order;
    for (const auto& id : a.track_order) {
        if (tracks.count(id) == 0) {
            ++k;
            continue;
        }
        block = block.push_back(id);
        // k counts the unselected tracks passed so far, which is this track's index in rest now
        // that earlier selected ones are gone. Moving B and D of A B C D E to position 3 lowers p
        // to 2 and gives A C B D E.
        rest = rest.erase(static_cast<std::size_t>(k));
        if (k < p) {
            --p;
        }
    }
    if (block.empty()) {
        return {std::move(a), std::move(e)};
    }
    if (p >= rest.size()) {
        a.track_order = rest + block;
    } else {
        const auto at = static_cast<std::size_t>(p);
        a.track_order = rest.take(at) + block + rest.drop(at);
    }
    return {std::move(a), std::move(e)};
}

} // namespace osr::model

/*
 * Dispatches one edit to the reducer of its family, then reconciles the editor with the result;
 * labels go through the same kind of dispatch.
 */
#include "osr/model/editor/edit_action.hpp"

#include "osr/model/arrangement/labels.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/visit.hpp"
#include "osr/model/editor/region_edits.hpp"

namespace osr::model {

std::pair<arrangement, editor> update(arrangement a, editor e, edit_action action,
                                      const audio_cache& cache, clipboard_time now)
{
    using detail::overloaded;
    using result = std::pair<arrangement, editor>;
    // `a` and `e` are passed as copies, not moved, because the state before the edit is needed
    // again below. The generic overload takes each family that needs neither the cache nor the
    // clock.
    auto [next_a, next_e] = std::visit(
        overloaded{
            [&](arrangement_action& act) {
                return result{update(a, std::move(act)), e};
            },
            [&](edit_regions_action& act) { return update(a, e, std::move(act), cache, now); },
            [&](edit_clipboard_action& act) { return update(a, e, std::move(act), now); },
            [&](auto& act) { return update(a, e, std::move(act)); },
        },
        action.value);
    // Compares old with new, so it must run before `next_a` is moved into the result.
    next_e = sync_editor(a, e, next_a, std::move(next_e));
    return {std::move(next_a), std::move(next_e)};
}

std::string describe(const edit_action& action, const arrangement& a)
{
    return std::visit([&](const auto& act) { return describe(act, a); }, action.value);
}

} // namespace osr::model

/*
 * Applies equaliser and limiter edits to device settings and words their undo labels. The chain
 * versions look at which device the nested action belongs to and pass it on to the matching
 * overload. The update functions take the settings by value and return the result, so the caller's
 * copy changes only if the result is assigned back.
 */
#include "osr/model/arrangement/devices.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <fmt/format.h>

namespace osr::model::device {

equaliser update(equaliser eq, const equaliser_action& action)
{
    return detail::visit_or(action, eq,
                            detail::overloaded{
                                [&](const set_equaliser_param_action& a) {
                                    // Adds the parameter or overwrites its earlier value and
                                    // leaves the other entries alone. The number is stored as
                                    // given, with no range check here.
                                    return equaliser{eq.values.set(a.id, a.value)};
                                },
                                [](const reset_equaliser_params_action&) { return equaliser{}; },
                            });
}

limiter update(limiter lim, const limiter_action& action)
{
    return detail::visit_or(action, lim,
                            detail::overloaded{
                                [&](const set_limiter_param_action& a) {
                                    return limiter{lim.values.set(a.id, a.value)};
                                },
                                [](const reset_limiter_params_action&) { return limiter{}; },
                            });
}

chain update(chain c, const chain_action& action)
{
    // Must come before the dispatch: get_if gives null for a valueless variant, and the std::get
    // below would then throw std::bad_variant_access.
    if (action.valueless_by_exception()) {
        return c;
    }
    if (const auto* eq = std::get_if<equaliser_action>(&action)) {
        c.equaliser = update(std::move(c.equaliser), *eq);
    } else {
        // Relies on chain_action having exactly two alternatives. With a third one, this branch
        // would be reached for it as well and std::get would throw, so the dispatch has to grow
        // with the variant.
        c.limiter = update(std::move(c.limiter), std::get<limiter_action>(action));
    }
    return c;
}

// The settings parameter is unnamed because the label depends on the action alone. Setting
// hpf_freq to 80 gives "Set equaliser parameter 'hpf_freq' to 80.00".
std::string describe(const equaliser_action& action, const equaliser&)
{
    return detail::visit_or(action, std::string{detail::neutral_label},
                            detail::overloaded{
                                [](const set_equaliser_param_action& a) {
                                    return fmt::format("Set equaliser parameter '{}' to {:.2f}",
                                                       util::enum_to_name(a.id), a.value);
                                },
                                [](const reset_equaliser_params_action&) {
                                    return std::string{"Reset all equaliser param"};
                                },
                            });
}

std::string describe(const limiter_action& action, const limiter&)
{
    return detail::visit_or(action, std::string{detail::neutral_label},
                            detail::overloaded{
                                [](const set_limiter_param_action& a) {
                                    return fmt::format("Set limiter parameter '{}' to {:.2f}",
                                                       util::enum_to_name(a.id), a.value);
                                },
                                [](const reset_limiter_params_action&) {
                                    return std::string{"Reset all limiter param"};
                                },
                            });
}

std::string describe(const chain_action& action, const chain& c)
{
    // Labels fall back to neutral text where update falls back to the unchanged chain, so neither
    // throws for a valueless action.
    if (action.valueless_by_exception()) {
        return detail::neutral_label;
    }
    if (const auto* eq = std::get_if<equaliser_action>(&action)) {
        return describe(*eq, c.equaliser);
    }
    return describe(std::get<limiter_action>(action), c.limiter);
}

} // namespace osr::model::device

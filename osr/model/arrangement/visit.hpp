#pragma once

#include <string>
#include <utility>
#include <variant>

namespace osr::model::detail {

// Label given to an action that holds no alternative: the reducers leave the
// state unchanged for it, so the history must not fail on it either.
inline const char* const neutral_label = "Change arrangement";

// std::visit that returns `fallback` for a valueless variant instead of throwing.
template <class Variant, class R, class F> R visit_or(const Variant& v, R fallback, F&& f)
{
    if (v.valueless_by_exception()) {
        return fallback;
    }
    return std::visit(std::forward<F>(f), v);
}

template <class... Fs> struct overloaded : Fs...
{
    using Fs::operator()...;
};
template <class... Fs> overloaded(Fs...) -> overloaded<Fs...>;

} // namespace osr::model::detail

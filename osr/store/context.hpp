// Contexts and effects.
//
// A context dispatches actions into a store, reaches its event loop and hands
// out its dependencies:
//   osr::store::context<app_action, app_deps> ctx = store;
//   ctx.dispatch(some_action{});            // wrapped into app_action; returns a future
//   ctx.loop().post([] { ... });
//   ctx.get<workers>().post(...);
// It narrows implicitly to fewer actions and dependencies; each action of the
// narrow context must convert to one of the wide context's actions:
//   osr::store::context<osr::store::actions<timeline_action, cache_action>> sub = ctx;
//   osr::store::context<timeline_action> one = sub;
// A context can also be made from a callable accepting each action, a loop and deps:
//   osr::store::context<my_action> c{[&](my_action a) { ... }, loop};
//
// An effect takes a context and returns a future (or nothing):
//   osr::store::effect<app_action, app_deps> e = [](const auto& ctx) { return ctx.dispatch(x{}); };
//   osr::store::effect<app_action, app_deps> n = osr::store::noop;
//   auto both = osr::store::sequence(e, n);   // n runs when the future of e completes
// An effect over fewer actions and dependencies converts to a wider effect.
#pragma once

#include "osr/store/deps.hpp"
#include "osr/store/event_loop.hpp"
#include "osr/store/future.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace osr::store {

template <class... As> struct actions
{
};

namespace detail {

template <class A> struct as_actions
{
    using type = actions<A>;
};
template <class... As> struct as_actions<actions<As...>>
{
    using type = actions<As...>;
};
template <class A> using as_actions_t = typename as_actions<A>::type;

// Which of the actions `As` receives an `X`: the same type if present, else
// the first one `X` converts to; sizeof...(As) when none does.
template <class X, class... As> constexpr std::size_t action_index()
{
    constexpr bool same[] = {std::is_same_v<X, As>..., false};
    constexpr bool conv[] = {std::is_convertible_v<X, As>..., false};
    for (std::size_t i = 0; i < sizeof...(As); ++i)
        if (same[i])
            return i;
    for (std::size_t i = 0; i < sizeof...(As); ++i)
        if (conv[i])
            return i;
    return sizeof...(As);
}

template <class X, class... As>
constexpr bool accepts_action = action_index<X, As...>() < sizeof...(As);

template <class X, class Actions> struct accepts;
template <class X, class... As>
struct accepts<X, actions<As...>> : std::bool_constant<accepts_action<X, As...>>
{
};

template <class Narrow, class Wide> struct actions_convert;
template <class... Ns, class Wide>
struct actions_convert<actions<Ns...>, Wide> : std::bool_constant<(accepts<Ns, Wide>::value && ...)>
{
};

template <class Narrow, class Wide> struct deps_convert : std::is_constructible<Narrow, const Wide&>
{
};

// Each takes its action by reference: an action handed down a chain of
// narrowed contexts is moved once into the wide action, not at every step.
template <class Actions> struct dispatchers;
template <class... As> struct dispatchers<actions<As...>>
{
    using type = std::tuple<std::function<future(As&&)>...>;
};

template <class F, class A> std::function<future(A&&)> make_dispatcher(F& f)
{
    if constexpr (std::is_same_v<std::invoke_result_t<F&, A>, future>)
        return f;
    else
        return [f](A&& a) mutable {
            f(std::move(a));
            return future{};
        };
}

} // namespace detail

template <class Action = actions<>, class Deps = deps<>> class context : public Deps
{
    template <class, class> friend class context;

    using action_list = detail::as_actions_t<Action>;
    using dispatchers = typename detail::dispatchers<action_list>::type;

public:
    using deps_type = Deps;

    // `dispatch` takes each action of the context and returns a future or nothing.
    template <class F>
    context(F dispatch, std::shared_ptr<event_loop_iface> loop, Deps deps)
        : Deps{std::move(deps)}, loop_{std::move(loop)}, dispatchers_{
                                                             make_all(dispatch, action_list{})}
    {
    }
    template <class F>
    context(F dispatch,
            std::shared_ptr<event_loop_iface> loop) requires std::default_initializable<Deps>
        : context{std::move(dispatch), std::move(loop), Deps{}}
    {
    }
    // A loop the caller keeps alive for as long as the context is used.
    template <class F>
    context(F dispatch, event_loop_iface& loop, Deps deps)
        : context{std::move(dispatch), unowned(loop), std::move(deps)}
    {
    }
    template <class F>
    context(F dispatch, event_loop_iface& loop) requires std::default_initializable<Deps>
        : context{std::move(dispatch), unowned(loop), Deps{}}
    {
    }

    template <class OA, class OD>
    requires(!std::is_same_v<context<OA, OD>, context>) &&
        detail::actions_convert<
            action_list, detail::as_actions_t<OA>>::value&& detail::deps_convert<Deps, OD>::value
        context(const context<OA, OD>& other)
        : Deps{static_cast<const OD&>(other)},
    loop_{other.loop_}, dispatchers_{narrow_all(other, action_list{})}
    {
    }

    template <class X>
    requires detail::accepts<std::decay_t<X>, action_list>::value future dispatch(X&& action)
    const { return dispatch_as<std::decay_t<X>>(std::forward<X>(action), action_list{}); }

    event_loop_iface& loop() const noexcept { return *loop_; }
    const Deps& deps() const noexcept { return *this; }

private:
    static std::shared_ptr<event_loop_iface> unowned(event_loop_iface& loop)
    {
        return std::shared_ptr<event_loop_iface>{std::shared_ptr<void>{}, &loop};
    }

    template <class F, class... As> static dispatchers make_all(F& f, actions<As...>)
    {
        return dispatchers{detail::make_dispatcher<F, As>(f)...};
    }

    template <class OA, class OD, class... As>
    static dispatchers narrow_all(const context<OA, OD>& other, actions<As...>)
    {
        return dispatchers{other.template dispatcher_for<As>()...};
    }

    template <class X> std::function<future(X&&)> dispatcher_for() const
    {
        return select<X>(action_list{});
    }

    template <class X, class... As> const auto& select(actions<As...>) const
    {
        return std::get<detail::action_index<X, As...>()>(dispatchers_);
    }

    template <class X, class Y, class... As> future dispatch_as(Y&& action, actions<As...>) const
    {
        constexpr std::size_t i = detail::action_index<X, As...>();
        using A = std::tuple_element_t<i, std::tuple<As...>>;
        if constexpr (std::is_same_v<Y, A>)
            return std::get<i>(dispatchers_)(std::move(action));
        else
            return std::get<i>(dispatchers_)(A(std::forward<Y>(action)));
    }

    std::shared_ptr<event_loop_iface> loop_;
    dispatchers dispatchers_;
};

struct noop_t
{
    template <class Ctx> future operator()(const Ctx&) const { return {}; }
};

// The effect that does nothing and completes at once.
inline constexpr noop_t noop{};

template <class Action, class Deps = deps<>> class effect
{
public:
    using context_type = context<Action, Deps>;

    effect() = default;
    effect(noop_t) {}

    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, effect> && !std::is_same_v<std::decay_t<F>, noop_t> &&
             std::is_invocable_v<const std::decay_t<F>&, const context_type&>) effect(F&& f)
        : fn_{wrap(std::forward<F>(f))}
    {
    }

    future operator()(const context_type& ctx) const { return fn_ ? fn_(ctx) : future{}; }

    bool is_noop() const noexcept { return !fn_; }

private:
    template <class F> static std::function<future(const context_type&)> wrap(F&& f)
    {
        using G = std::decay_t<F>;
        using R = std::invoke_result_t<const G&, const context_type&>;
        if constexpr (std::is_same_v<R, future>)
            return std::forward<F>(f);
        else
            return [g = G(std::forward<F>(f))](const context_type& ctx) {
                g(ctx);
                return future{};
            };
    }

    std::function<future(const context_type&)> fn_;
};

namespace detail {

template <class E, class Ctx> future run_effect(const E& e, const Ctx& ctx)
{
    if constexpr (std::is_same_v<std::invoke_result_t<const E&, const Ctx&>, future>)
        return e(ctx);
    else {
        e(ctx);
        return {};
    }
}

template <class First, class Second> struct sequenced
{
    First first;
    Second second;

    template <class Ctx>
    requires std::is_invocable_v<const First&, const Ctx&> &&
        std::is_invocable_v<const Second&, const Ctx&>
            future operator()(const Ctx& ctx) const
    {
        return run_effect(first, ctx).then([second = second, ctx] {
            return run_effect(second, ctx);
        });
    }
};

} // namespace detail

// Runs `first`, then `second` once the future of `first` completed (at once
// for an empty future), and so on; the result completes after the last one.
template <class First, class Second> auto sequence(First first, Second second)
{
    return detail::sequenced<First, Second>{std::move(first), std::move(second)};
}

template <class Action, class Deps>
effect<Action, Deps> sequence(effect<Action, Deps> first, effect<Action, Deps> second)
{
    if (first.is_noop())
        return second;
    if (second.is_noop())
        return first;
    return detail::sequenced<effect<Action, Deps>, effect<Action, Deps>>{std::move(first),
                                                                         std::move(second)};
}

template <class First, class Second, class Third, class... Rest>
auto sequence(First first, Second second, Third third, Rest... rest)
{
    return sequence(sequence(std::move(first), std::move(second)), std::move(third),
                    std::move(rest)...);
}

} // namespace osr::store

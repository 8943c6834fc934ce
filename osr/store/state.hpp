// States: root values that the user side sets.
//
//   osr::store::state<int, osr::store::automatic_tag> a{0};
//   a.set(1);                         // propagates and notifies at once
//
//   osr::store::state<int, osr::store::transactional_tag> x{0}, y{0};
//   x.set(1);                         // marked; readers still see 0
//   y.set(2);
//   osr::store::commit(x, y);         // both propagate first, then x's watchers
//                                     // (and its readers'), then y's, in argument order
//
// `commit` takes states and sensors alike. A set that ends on the value already
// committed (`==`) notifies nobody; a NaN always differs.
#pragma once

#include "osr/store/cursor.hpp"
#include "osr/store/detail/nodes.hpp"

#include <array>

namespace osr::store {

struct automatic_tag
{
};
struct transactional_tag
{
};

template <class T, class Tag = transactional_tag> class state : public cursor<T>
{
    static_assert(std::is_same_v<Tag, automatic_tag> || std::is_same_v<Tag, transactional_tag>);

public:
    state() requires std::default_initializable<T> : state{T{}} {}
    explicit state(T value) : state{make_root(std::move(value))} {}

    detail::node_base* root() const noexcept { return root_.get(); }

private:
    static std::shared_ptr<detail::state_node<T>> make_root(T value)
    {
        return std::make_shared<detail::state_node<T>>(std::move(value),
                                                       std::is_same_v<Tag, automatic_tag>);
    }
    explicit state(std::shared_ptr<detail::state_node<T>> root) : cursor<T>{root}, root_{root} {}

    std::shared_ptr<detail::state_node<T>> root_;
};

template <class T, class Tag = transactional_tag> state<T, Tag> make_state(T value, Tag = {})
{
    return state<T, Tag>{std::move(value)};
}

template <class R>
concept committable = requires(const R& r)
{
    {
        r.root()
        } -> std::convertible_to<detail::node_base*>;
};

template <committable... Rs> void commit(const Rs&... roots)
{
    const std::array<detail::node_base*, sizeof...(Rs)> nodes{roots.root()...};
    for (auto* n : nodes)
        if (!n)
            detail::throw_uninitialized_reader();
    detail::propagate_and_notify(nodes);
}

} // namespace osr::store

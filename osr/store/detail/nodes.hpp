// The node graph under readers, cursors, states and sensors. Not for direct use.
//
// Every reader handle points at a node. Roots (states, sensors, constants, a
// store's model) have no parents; derived nodes hold their parents and are
// recomputed after them. A change runs in two passes: `propagate` brings every
// affected node up to date, each once and only after all its parents, in order
// of rank (distance from the roots); `notify` then calls the watchers, a node's
// own before those of its children. A node whose recomputed value compares
// equal to the one it holds neither notifies nor recomputes its children.
//
// Single-threaded: a graph belongs to the thread that changes its roots.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::store::detail {

// A watcher as the node keeps it; `call` receives a pointer to the node's value.
class slot_base
{
public:
    virtual ~slot_base() = default;
    virtual void call(const void* value) = 0;
    bool connected = true;
};

class node_base : public std::enable_shared_from_this<node_base>
{
public:
    explicit node_base(std::size_t rank = 0) noexcept : rank_{rank} {}
    virtual ~node_base();
    node_base(const node_base&) = delete;
    node_base& operator=(const node_base&) = delete;

    std::size_t rank() const noexcept { return rank_; }

    void add_child(const std::shared_ptr<node_base>& child);
    void connect(std::shared_ptr<slot_base> slot);
    void disconnect(const slot_base* slot) noexcept;

    // Brings the value up to date; true when it changed.
    virtual bool send_down() = 0;

    // Calls the watchers when the last propagation changed the value, then
    // the children's notify.
    void notify();

    friend void propagate(std::span<node_base* const> roots);

protected:
    virtual const void* value_address() const noexcept = 0;

private:
    void compact() noexcept;

    std::vector<std::weak_ptr<node_base>> children_;
    std::vector<std::shared_ptr<slot_base>> slots_;
    std::size_t rank_;
    int iterating_ = 0;
    bool needs_notify_ = false;
    bool scheduled_ = false;
    bool dirty_lists_ = false;
};

void propagate(std::span<node_base* const> roots);
void notify(std::span<node_base* const> roots);
void propagate_and_notify(std::span<node_base* const> roots);

template <class T> bool differs(const T& a, const T& b)
{
    if constexpr (requires {
                      {
                          a != b
                          } -> std::convertible_to<bool>;
                  })
        return static_cast<bool>(a != b);
    else
        return true;
}

template <class T> class reader_node : public node_base
{
public:
    explicit reader_node(T value, std::size_t rank = 0) : node_base{rank}, last_(std::move(value))
    {
    }

    const T& last() const noexcept { return last_; }

protected:
    // Takes the value when it differs from the one held.
    bool adopt(T value)
    {
        if (!differs(value, last_))
            return false;
        last_ = std::move(value);
        return true;
    }

    const void* value_address() const noexcept override { return &last_; }

private:
    T last_;
};

// A node that can be written: the root of a state, or a lens onto a parent cursor.
template <class T> class cursor_node : public reader_node<T>
{
public:
    using reader_node<T>::reader_node;
    // The value including what was set but not yet committed.
    virtual T current() const = 0;
    virtual void send_up(T value) = 0;
};

// The root of a state or of a store's model. An automatic root propagates and
// notifies on every set; a transactional one waits for a commit.
template <class T> class state_node final : public cursor_node<T>
{
public:
    state_node(T value, bool automatic)
        : cursor_node<T>{value}, current_(std::move(value)), automatic_{automatic}
    {
    }

    T current() const override { return current_; }

    void push(T value)
    {
        current_ = std::move(value);
        dirty_ = true;
    }

    void send_up(T value) override
    {
        push(std::move(value));
        if (automatic_) {
            node_base* self = this;
            propagate_and_notify(std::span{&self, 1});
        }
    }

    bool send_down() override
    {
        if (!dirty_)
            return false;
        dirty_ = false;
        return this->adopt(current_);
    }

private:
    T current_;
    bool automatic_;
    bool dirty_ = false;
};

template <class T> class sensor_node final : public reader_node<T>
{
public:
    explicit sensor_node(std::function<T()> fn) : reader_node<T>{fn()}, fn_{std::move(fn)} {}
    bool send_down() override { return this->adopt(fn_()); }

private:
    std::function<T()> fn_;
};

template <class T> class constant_node final : public reader_node<T>
{
public:
    using reader_node<T>::reader_node;
    bool send_down() override { return false; }
};

template <class... Ps>
std::size_t rank_below(const std::shared_ptr<reader_node<Ps>>&... parents) noexcept
{
    std::size_t r = 0;
    ((r = std::max(r, parents->rank())), ...);
    return r + 1;
}

template <class T, class F, class... Ps> class derived_node final : public reader_node<T>
{
public:
    derived_node(F fn, std::shared_ptr<reader_node<Ps>>... parents)
        : reader_node<T>{std::invoke(fn, parents->last()...), rank_below(parents...)},
          parents_{std::move(parents)...}, fn_{std::move(fn)}
    {
    }

    bool send_down() override
    {
        return this->adopt(std::apply(
            [this](const auto&... p) { return T(std::invoke(fn_, p->last()...)); }, parents_));
    }

private:
    std::tuple<std::shared_ptr<reader_node<Ps>>...> parents_;
    F fn_;
};

template <class Lens, class Whole>
using view_t =
    std::decay_t<decltype(std::declval<const Lens&>().view(std::declval<const Whole&>()))>;

template <class T, class Lens, class P> class lens_node final : public cursor_node<T>
{
public:
    lens_node(Lens lens, std::shared_ptr<cursor_node<P>> parent)
        : cursor_node<T>{lens.view(parent->last()), parent->rank() + 1}, parent_{std::move(parent)},
          lens_{std::move(lens)}
    {
    }

    bool send_down() override { return this->adopt(lens_.view(parent_->last())); }
    T current() const override { return lens_.view(parent_->current()); }
    void send_up(T value) override
    {
        parent_->send_up(lens_.set(parent_->current(), std::move(value)));
    }

private:
    std::shared_ptr<cursor_node<P>> parent_;
    Lens lens_;
};

template <class F, class... Ps>
auto make_derived_node(F fn, std::shared_ptr<reader_node<Ps>>... parents)
{
    using T = std::decay_t<std::invoke_result_t<F&, const Ps&...>>;
    auto node = std::make_shared<derived_node<T, F, Ps...>>(std::move(fn), parents...);
    (parents->add_child(node), ...);
    return node;
}

template <class Lens, class P>
auto make_lens_node(Lens lens, std::shared_ptr<cursor_node<P>> parent)
{
    using T = view_t<Lens, P>;
    auto node = std::make_shared<lens_node<T, Lens, P>>(std::move(lens), parent);
    parent->add_child(node);
    return node;
}

template <class T, class F> class slot final : public slot_base
{
public:
    explicit slot(F fn) : fn_{std::move(fn)} {}
    void call(const void* value) override
    {
        if constexpr (std::is_invocable_v<F&, const T&>)
            fn_(*static_cast<const T*>(value));
        else
            fn_();
    }

private:
    F fn_;
};

} // namespace osr::store::detail

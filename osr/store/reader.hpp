// Readers: read-only handles onto a value that changes over time.
//
//   osr::store::state<int, osr::store::automatic_tag> count{0};
//   osr::store::reader<int> r = count;
//   osr::store::reader<bool> odd = r.map([](int v) { return v % 2 != 0; });
//   osr::store::reader<std::string> name = model_reader[&model::name];   // member
//   auto cell = table_reader.zoom(osr::store::lenses::at_or(id));        // element
//   auto sum = osr::store::with(a, b, c).map([](int x, int y, int z) { return x + y + z; });
//   osr::store::connection c = odd.watch([](bool v) { ... });            // detaches with `c`
//
// A derived reader computes its value when it is made and again whenever a
// parent changes, and notifies only when the new value differs (`!=`) from the
// old one. Watchers of a reader run before those of the readers derived from
// it. `get()` on a reader without a node throws std::runtime_error
// "Accessing uninitialized reader". All of this belongs to one thread (the store thread).
#pragma once

#include "osr/store/detail/nodes.hpp"
#include "osr/store/lenses.hpp"

#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace osr::store {

// A watch on a reader; destroying it (or `disconnect`) detaches the watcher.
// It keeps the watched node alive.
class connection
{
public:
    connection() = default;
    connection(std::shared_ptr<detail::node_base> node, std::shared_ptr<detail::slot_base> slot)
        : node_{std::move(node)}, slot_{std::move(slot)}
    {
    }
    connection(connection&& other) noexcept = default;
    connection& operator=(connection&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            node_ = std::move(other.node_);
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() { disconnect(); }

    bool connected() const noexcept { return slot_ != nullptr; }

    void disconnect() noexcept
    {
        if (!slot_)
            return;
        slot_->connected = false;
        node_->disconnect(slot_.get());
        slot_.reset();
        node_.reset();
    }

private:
    std::shared_ptr<detail::node_base> node_;
    std::shared_ptr<detail::slot_base> slot_;
};

template <class T> class reader;

namespace detail {

template <class Lens, class Whole>
concept lens_for = requires(const Lens& l, const Whole& w)
{
    l.view(w);
};

[[noreturn]] void throw_uninitialized_reader();
[[noreturn]] void throw_uninitialized_writer();

template <class Whole, class Part> struct member_view
{
    Part Whole::*member;
    const Part& operator()(const Whole& w) const { return w.*member; }
};

} // namespace detail

template <class T> class reader
{
public:
    using value_type = T;

    reader() = default;
    explicit reader(std::shared_ptr<detail::reader_node<T>> node) : node_{std::move(node)} {}

    bool valid() const noexcept { return node_ != nullptr; }

    const T& get() const { return checked().last(); }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }

    // `f` takes `const T&` (or nothing) and runs after every change of the value.
    template <class F> [[nodiscard]] connection watch(F f) const
    {
        auto& n = checked();
        auto s = std::make_shared<detail::slot<T, F>>(std::move(f));
        n.connect(s);
        return connection{node_, std::move(s)};
    }

    template <class F> auto map(F f) const
    {
        using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
        checked();
        return reader<R>{detail::make_derived_node(std::move(f), node_)};
    }

    template <class Lens>
    requires detail::lens_for<Lens, T>
    auto zoom(Lens lens) const
    {
        return map([lens = std::move(lens)](const T& whole) { return lens.view(whole); });
    }

    template <class Part, class Whole>
    requires std::is_base_of_v<Whole, T> reader<Part>
    operator[](Part Whole::*member) const { return map(detail::member_view<Whole, Part>{member}); }

    template <class Lens>
    requires detail::lens_for<Lens, T>
    auto operator[](Lens lens) const { return zoom(std::move(lens)); }

    const std::shared_ptr<detail::reader_node<T>>& node() const noexcept { return node_; }

protected:
    detail::reader_node<T>& checked() const
    {
        if (!node_)
            detail::throw_uninitialized_reader();
        return *node_;
    }

    std::shared_ptr<detail::reader_node<T>> node_;
};

// Several readers taken together: `with(a, b).map(f)` is a reader of f(a, b).
template <class... Ts> class with_expr
{
public:
    explicit with_expr(reader<Ts>... rs) : readers_{std::move(rs)...} {}

    template <class F> auto map(F f) const
    {
        using R = std::decay_t<std::invoke_result_t<F&, const Ts&...>>;
        return std::apply(
            [&](const auto&... r) {
                (check(r), ...);
                return reader<R>{detail::make_derived_node(std::move(f), r.node()...)};
            },
            readers_);
    }

private:
    template <class U> static void check(const reader<U>& r)
    {
        if (!r.valid())
            detail::throw_uninitialized_reader();
    }

    std::tuple<reader<Ts>...> readers_;
};

template <class... Rs> auto with(const Rs&... rs)
{
    return with_expr<typename Rs::value_type...>{reader<typename Rs::value_type>(rs)...};
}

} // namespace osr::store

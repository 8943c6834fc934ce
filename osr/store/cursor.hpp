// Writers and cursors: handles that can change a state, directly or through lenses.
//
//   osr::store::state<model, osr::store::automatic_tag> s{model{}};
//   osr::store::cursor<std::string> name = s[&model::name];    // reads and writes one member
//   name.set("x");                                             // sets the member in the state
//   osr::store::writer<std::string> w = name;                  // write-only handle
//   w.update([](std::string v) { return v + "!"; });
//
// Writing through a cursor sets the root state, which then behaves as its tag
// says (automatic: propagates and notifies at once; transactional: at commit).
// A writer without a node throws std::runtime_error "Accessing uninitialized writer".
#pragma once

#include "osr/store/reader.hpp"

namespace osr::store {

template <class T> class writer
{
public:
    writer() = default;
    explicit writer(std::shared_ptr<detail::cursor_node<T>> node) : node_{std::move(node)} {}

    bool valid() const noexcept { return node_ != nullptr; }

    void set(T value) const { checked().send_up(std::move(value)); }

    // `f` maps the value, as last set, to the new value.
    template <class F> void update(F f) const
    {
        auto& n = checked();
        n.send_up(f(n.current()));
    }

private:
    detail::cursor_node<T>& checked() const
    {
        if (!node_)
            detail::throw_uninitialized_writer();
        return *node_;
    }

    std::shared_ptr<detail::cursor_node<T>> node_;
};

template <class T> class cursor : public reader<T>
{
public:
    cursor() = default;
    explicit cursor(std::shared_ptr<detail::cursor_node<T>> node)
        : reader<T>{node}, cursor_{std::move(node)}
    {
    }

    void set(T value) const { as_writer().set(std::move(value)); }

    template <class F> void update(F f) const { as_writer().update(std::move(f)); }

    operator writer<T>() const { return writer<T>{cursor_}; }

    template <class Lens>
    requires detail::lens_for<Lens, T> && requires(const Lens& l, T w, detail::view_t<Lens, T> p)
    {
        l.set(w, p);
    }
    auto zoom(Lens lens) const
    {
        this->checked();
        using P = detail::view_t<Lens, T>;
        return cursor<P>{detail::make_lens_node(std::move(lens), cursor_)};
    }

    template <class Part, class Whole>
    requires std::is_base_of_v<Whole, T> cursor<Part>
    operator[](Part Whole::*member) const;

    template <class Lens>
    requires detail::lens_for<Lens, T>
    auto operator[](Lens lens) const { return zoom(std::move(lens)); }

protected:
    writer<T> as_writer() const { return writer<T>{cursor_}; }

    std::shared_ptr<detail::cursor_node<T>> cursor_;
};

} // namespace osr::store

#include "osr/store/lenses.hpp"

namespace osr::store {

template <class T> template <class Part, class Whole>
requires std::is_base_of_v<Whole, T> cursor<Part> cursor<T>::operator[](Part Whole::*member) const
{
    return zoom(lenses::attr(member));
}

} // namespace osr::store

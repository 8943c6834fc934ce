// Dependencies of effects: a typed set of required and optional entries.
//
//   using app_deps = osr::store::deps<workers&, http_client&, osr::store::dep::opt<app_dirs>>;
//   app_deps d = osr::store::make_deps(std::ref(pool), std::ref(client));      // no app_dirs
//   app_deps e = osr::store::make_deps(std::ref(pool), std::ref(client), dirs); // with a copy of
//   d.get<workers>();    // workers&
//   d.get<app_dirs>();   // throws missing_dependency_error
//                        //   "missing dependency in lager::deps: osr::model::app_dirs"
//   d.has<app_dirs>();   // false
//   osr::store::deps<workers&> narrow = d;   // any subset converts
//
// `T&` entries refer to an object the host keeps alive; plain `T` entries own a
// copy, shared by every copy of the set. A required entry must be present
// when the set is built or converted (checked at compile time); an optional
// one is taken when the source has it.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace osr::store {

namespace dep {
template <class T> struct opt
{
};
} // namespace dep

// The name of a dependency's type, for messages: "osr::model::app_dirs".
template <class T> std::string dependency_name()
{
    const char* raw = typeid(T).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled{
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free};
    return status == 0 && demangled ? std::string{demangled.get()} : std::string{raw};
}

class missing_dependency_error : public std::runtime_error
{
public:
    missing_dependency_error() : std::runtime_error{"missing dependency in lager::deps"} {}
    // Names the dependency that is missing.
    explicit missing_dependency_error(const std::string& name)
        : std::runtime_error{"missing dependency in lager::deps: " + name}
    {
    }
};

namespace detail {

template <class Entry> struct dep_traits
{
    using key = std::remove_cvref_t<Entry>;
    static constexpr bool optional = false;
};

template <class T> struct dep_traits<dep::opt<T>>
{
    using key = std::remove_cvref_t<T>;
    static constexpr bool optional = true;
};

template <class Key, class... Entries> constexpr std::size_t dep_index()
{
    constexpr bool hits[] = {std::is_same_v<Key, typename dep_traits<Entries>::key>..., false};
    for (std::size_t i = 0; i < sizeof...(Entries); ++i)
        if (hits[i])
            return i;
    return sizeof...(Entries);
}

template <class Key, class... Entries>
constexpr bool has_dep = dep_index<Key, Entries...>() < sizeof...(Entries);

template <class Key, class... Entries>
constexpr bool has_required_dep = [] {
    constexpr std::size_t i = dep_index<Key, Entries...>();
    if constexpr (i < sizeof...(Entries))
        return !dep_traits<std::tuple_element_t<i, std::tuple<Entries...>>>::optional;
    else
        return false;
}();

template <class Arg> struct dep_entry_of
{
    using type = std::decay_t<Arg>;
};

template <class T> struct dep_entry_of<std::reference_wrapper<T>>
{
    using type = T&;
};

} // namespace detail

template <class... Entries> class deps
{
public:
    deps() requires(detail::dep_traits<Entries>::optional&&...) = default;

    template <class... Others>
    requires((detail::dep_traits<Entries>::optional ||
              detail::has_required_dep<typename detail::dep_traits<Entries>::key, Others...>)&&...)
        deps(const deps<Others...>& other)
        : entries_{take<Entries>(other)...}
    {
    }

    template <class T> std::remove_reference_t<T>& get() const
    {
        using key = std::remove_cvref_t<T>;
        static_assert(detail::has_dep<key, Entries...>, "no such dependency in this set");
        const auto& e = std::get<detail::dep_index<key, Entries...>()>(entries_);
        if (!e)
            throw missing_dependency_error{dependency_name<key>()};
        return *e;
    }

    template <class T> bool has() const noexcept
    {
        using key = std::remove_cvref_t<T>;
        if constexpr (detail::has_dep<key, Entries...>)
            return std::get<detail::dep_index<key, Entries...>()>(entries_) != nullptr;
        else
            return false;
    }

private:
    template <class...> friend class deps;
    template <class... Args> friend auto make_deps(Args&&... args);

    using storage = std::tuple<std::shared_ptr<typename detail::dep_traits<Entries>::key>...>;

    explicit deps(storage e) : entries_{std::move(e)} {}

    template <class Entry, class... Others> static auto take(const deps<Others...>& other)
    {
        using key = typename detail::dep_traits<Entry>::key;
        if constexpr (detail::has_dep<key, Others...>)
            return std::get<detail::dep_index<key, Others...>()>(other.entries_);
        else
            return std::shared_ptr<key>{};
    }

    storage entries_;
};

namespace detail {

template <class Arg> auto make_dep_entry(Arg&& arg)
{
    if constexpr (std::is_reference_v<typename dep_entry_of<std::decay_t<Arg>>::type>) {
        auto& ref = arg.get();
        // Not owned: the host keeps the object alive.
        return std::shared_ptr<std::remove_cvref_t<decltype(ref)>>{
            std::shared_ptr<void>{}, const_cast<std::remove_cvref_t<decltype(ref)>*>(&ref)};
    } else {
        return std::make_shared<std::decay_t<Arg>>(std::forward<Arg>(arg));
    }
}

} // namespace detail

// std::ref(x) makes an `X&` entry; any other argument an owned `X` entry.
template <class... Args> auto make_deps(Args&&... args)
{
    using result = deps<typename detail::dep_entry_of<std::decay_t<Args>>::type...>;
    return result{typename result::storage{detail::make_dep_entry(std::forward<Args>(args))...}};
}

} // namespace osr::store

#pragma once

// The node code of a container of one element type, compiled once in a
// library unit and linked by every other unit, which would otherwise compile
// (and instrument) its own copy. The header that defines the element type
// declares it after the type,
//   OSR_PERSIST_TRIE(extern, OSR_PERSIST_TABLE_NODES(section));
//   OSR_PERSIST_SEQUENCE(extern, region);
// and one source file defines it, with the same lines and no `extern`.
// Small members are still inlined where they are used. A declared instance
// still costs each unit that sees it some time (its members are compiled for
// inlining), so declare only containers that many units use heavily. Macros
// only: the header using them includes the containers it names.

#include <cstddef>
#include <functional>
#include <utility>

#define OSR_PERSIST_SEQUENCE_NODES(T) ::osr::persist::detail::rrb<T>

#define OSR_PERSIST_MAP_NODES(K, V)                                                                \
    ::osr::persist::detail::champ<std::pair<K, V>, ::osr::persist::detail::map_key<K, V>,          \
                                  std::hash<K>, std::equal_to<K>,                                  \
                                  ::osr::persist::detail::map_entry_equal<K, V, std::equal_to<K>>>

#define OSR_PERSIST_SET_NODES(T)                                                                   \
    ::osr::persist::detail::champ<T, ::osr::persist::detail::set_key, std::hash<T>,                \
                                  std::equal_to<T>,                                                \
                                  ::osr::persist::detail::set_entry_equal<std::equal_to<T>>>

#define OSR_PERSIST_TABLE_NODES(T)                                                                 \
    OSR_PERSIST_KEYED_TABLE_NODES(T, ::osr::persist::table_key_fn,                                 \
                                  ::osr::persist::detail::table_key_hash<T>,                       \
                                  ::osr::persist::detail::table_key_equal<T>)

#define OSR_PERSIST_KEYED_TABLE_NODES(T, KeyFn, Hash, Equal)                                       \
    ::osr::persist::detail::champ<T, ::osr::persist::detail::table_key<T, KeyFn>, Hash, Equal,     \
                                  ::osr::persist::detail::table_entry_equal<T>>

// The nodes and their owning handle; for the hash tries also the insertion
// of an entry by value and by reference, member templates that an instance
// of the class leaves out. `prefix` is extern in the header and empty in the
// source file.
#define OSR_PERSIST_NODES_(prefix, ...)                                                            \
    prefix template struct __VA_ARGS__;                                                            \
    prefix template class ::osr::persist::detail::node_ptr<__VA_ARGS__::node, __VA_ARGS__::releaser>

#define OSR_PERSIST_SEQUENCE(prefix, T) OSR_PERSIST_NODES_(prefix, OSR_PERSIST_SEQUENCE_NODES(T))

// set<A> and set_in_place<A> take an A&&: A is the entry for an entry given
// by value and a const reference to it for one given by reference.
#define OSR_PERSIST_TRIE(prefix, ...)                                                              \
    OSR_PERSIST_NODES_(prefix, __VA_ARGS__);                                                       \
    prefix template auto __VA_ARGS__::set<__VA_ARGS__::value_type>(                                \
        const __VA_ARGS__::node*, unsigned, std::size_t, __VA_ARGS__::value_type&&, bool&)         \
        ->__VA_ARGS__::ref;                                                                        \
    prefix template auto __VA_ARGS__::set<const __VA_ARGS__::value_type&>(                         \
        const __VA_ARGS__::node*, unsigned, std::size_t, const __VA_ARGS__::value_type&, bool&)    \
        ->__VA_ARGS__::ref;                                                                        \
    prefix template void __VA_ARGS__::set_in_place<__VA_ARGS__::value_type>(                       \
        const __VA_ARGS__::node*&, unsigned, std::size_t, __VA_ARGS__::value_type&&, bool&);       \
    prefix template void __VA_ARGS__::set_in_place<const __VA_ARGS__::value_type&>(                \
        const __VA_ARGS__::node*&, unsigned, std::size_t, const __VA_ARGS__::value_type&, bool&)

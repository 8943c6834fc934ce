// Boost.Regex is header-only: every unit that builds or matches an expression
// would compile (and instrument) its own copy of the expression parser and
// the matcher, for the narrow characters and string iterators the importer
// uses. grammar.cpp compiles them once for the library, and
// tests/format/v1/regex_instances.cpp once for the tests. Internal to the
// library: the library's copy stays local to it, so a host compiles its own.
// Include before anything that builds or matches an expression. Small
// members are still inlined where they are used.
#pragma once

#include <memory>
#include <string>

#include <boost/regex.hpp>

// `prefix` is extern here and empty where the copy is compiled.
#define OSR_V1_REGEX_INSTANCES(prefix)                                                             \
    prefix template class ::boost::basic_regex<char, ::boost::regex_traits<char>>;                 \
    prefix template class ::boost::BOOST_REGEX_DETAIL_NS::basic_regex_parser<                      \
        char, ::boost::regex_traits<char>>;                                                        \
    prefix template class ::boost::BOOST_REGEX_DETAIL_NS::basic_regex_creator<                     \
        char, ::boost::regex_traits<char>>;                                                        \
    prefix template class ::boost::BOOST_REGEX_DETAIL_NS::cpp_regex_traits_implementation<char>;   \
    prefix template class ::boost::cpp_regex_traits<char>;                                         \
    prefix template class ::boost::object_cache<                                                   \
        ::boost::BOOST_REGEX_DETAIL_NS::cpp_regex_traits_base<char>,                               \
        ::boost::BOOST_REGEX_DETAIL_NS::cpp_regex_traits_implementation<char>>;                    \
    prefix template class ::boost::match_results<std::string::const_iterator>;                     \
    prefix template class ::boost::BOOST_REGEX_DETAIL_NS::perl_matcher<                            \
        std::string::const_iterator,                                                               \
        std::allocator<::boost::sub_match<std::string::const_iterator>>,                           \
        ::boost::regex_traits<char>>

OSR_V1_REGEX_INSTANCES(extern);

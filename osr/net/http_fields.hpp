// The fields of the HTTPS client's messages are compiled once, in
// http_fields.cpp, with Beast's table of field names, which every unit that
// sets or reads a field would otherwise compile again. Internal to the
// library: the library's copy stays local to it, so a host compiles its own.
// Include before anything that uses the fields.
#pragma once

#include <memory>

#include <boost/beast/http/fields.hpp>

extern template class boost::beast::http::basic_fields<std::allocator<char>>;

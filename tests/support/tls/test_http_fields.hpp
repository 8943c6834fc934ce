// The fields of the HTTPS tests' messages are compiled once, in
// test_http_fields.cpp, with Beast's table of field names, which every unit
// that sets or reads a field would otherwise compile again. Include before
// anything that uses the fields.
#pragma once

#include <memory>

#include <boost/beast/http/fields.hpp>

extern template class boost::beast::http::basic_fields<std::allocator<char>>;

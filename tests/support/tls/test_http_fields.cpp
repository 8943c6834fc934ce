/*
 * Holds the one instantiation of Beast's header fields that units including the header link
 * against.
 */
#include "tests/support/tls/test_http_fields.hpp"

template class boost::beast::http::basic_fields<std::allocator<char>>;

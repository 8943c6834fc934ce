// The HTTPS tests' requests and their bytes, a unit of their own for the
// weight of Beast's serializer.
#include "tests/net/https_fixture.hpp"

#include <sstream>

namespace osr::test {

net::string_request make_request(http::verb verb, std::string target, std::string body)
{
    net::string_request req{verb, target, 11};
    req.set(http::field::user_agent, "osr-test");
    req.set(http::field::content_type, "text/plain");
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}

namespace {

template <class Message> std::string serialised_message(const Message& m)
{
    std::ostringstream out;
    out << m;
    return out.str();
}

} // namespace

std::string serialised(const net::string_request& m)
{
    return serialised_message(m);
}

std::string serialised(const http::request_header<>& m)
{
    return serialised_message(m);
}

} // namespace osr::test

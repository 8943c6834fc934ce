#include "tests/net/https_fixture.hpp"

#include <sstream>

namespace osr::test {

https_test::https_test()
{
    ssl.load_verify_file(certs.ca.string());
}

https_test::~https_test() = default;

void https_test::spawn(coroutine fn, std::function<void(std::exception_ptr)> done)
{
    asio::spawn(asio::make_strand(io), std::move(fn), std::move(done));
}

void https_test::run(coroutine fn)
{
    std::exception_ptr error;
    spawn(std::move(fn), [&](std::exception_ptr e) { error = e; });
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "work was left on the I/O context";
    io.restart();
    if (error)
        std::rethrow_exception(error);
}

std::optional<boost::system::error_code> https_test::failure_of(coroutine fn)
{
    try {
        run(std::move(fn));
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return std::nullopt;
}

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

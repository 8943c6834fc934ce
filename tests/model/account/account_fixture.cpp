#include "tests/model/account/account_fixture.hpp"

namespace osr::model::test {

// Keeps only a reference to the inner client, which must outlive this object.
port_redirect::port_redirect(net::http_client& inner, std::string port)
    : http_client{inner.io_context(), inner.ssl_context()}, inner_{inner}, port_{std::move(port)}
{
}

port_redirect::~port_redirect() = default;

net::string_response port_redirect::send_request(net::string_request req, const std::string& host,
                                                 const std::string& port,
                                                 boost::asio::yield_context yield)
{
    // Noted before sending, so a request that then throws still counts as asked.
    asked(host, port);
    auto res = inner_.send_request(std::move(req), host, port_, yield);
    if (after_request)
        after_request();
    return res;
}

net::string_response port_redirect::send_request_file(net::file_request req,
                                                      const std::string& host,
                                                      const std::string& port,
                                                      net::progress_callback progress,
                                                      boost::asio::yield_context yield)
{
    asked(host, port);
    return inner_.send_request_file(std::move(req), host, port_, std::move(progress), yield);
}

std::vector<std::string> port_redirect::ports_asked()
{
    std::lock_guard lock{mutex_};
    return ports_;
}

std::vector<std::string> port_redirect::hosts_asked()
{
    std::lock_guard lock{mutex_};
    return hosts_;
}

void port_redirect::asked(const std::string& host, const std::string& port)
{
    std::lock_guard lock{mutex_};
    hosts_.push_back(host);
    ports_.push_back(port);
}

void expect_no_secrets(osr::test::log_capture& log, const std::vector<std::string>& more)
{
    const std::string text = log.text();
    // The last two entries catch a logged request body or authorization header whatever its values
    // are.
    std::vector<std::string> secrets{secret_password, secret_token, "\"password\"", "Token "};
    secrets.insert(secrets.end(), more.begin(), more.end());
    for (const auto& s : secrets)
        EXPECT_EQ(text.find(s), std::string::npos) << "the log holds " << s << ":\n" << text;
}

} // namespace osr::model::test

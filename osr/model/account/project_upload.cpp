#include "osr/model/account/project_upload.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/spawn.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/coroutine/stack_traits.hpp>
#include <fmt/format.h>

#include "osr/model/account/account_http.hpp"
#include "osr/model/account/subscription.hpp"
#include "osr/net/http_client.hpp"
#include "osr/util/json.hpp"
#include "osr/util/json_archive.hpp"
#include "osr/util/log.hpp"

namespace osr::model {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

template <class Archive> void serialize(Archive& ar, upload_start_response_payload& p)
{
    ar(cereal::make_nvp("id", p.id), cereal::make_nvp("url", p.url));
}

template <class Archive> void serialize(Archive& ar, upload_finish_response_payload& p)
{
    ar(cereal::make_nvp("id", p.id), cereal::make_nvp("name", p.name),
       cereal::make_nvp("share_url", p.share_url));
}

namespace {

constexpr const char* auth_failed_text =
    "Authentication failed. Please logout/login and try again.";

struct upload_job
{
    std::string name;
    std::string bundle_path;
    std::string token;
    unsigned author = 0;
};

template <class... Members> std::string write_json(const Members&... members)
{
    std::ostringstream out;
    {
        cereal::JSONOutputArchive ar{out};
        ar(members...);
    }
    return std::move(out).str();
}

// Reads "response_type" and then either the payload or, for a refusal, its
// code (first, so that an unknown code fails before "error" is looked for)
// and "error".
template <class Payload, class Error>
std::variant<Payload, upload_failure<Error>> read_reply(const std::string& body,
                                                        const char* success)
{
    std::istringstream in{body};
    util::json_input_archive ar{in};
    std::string type;
    ar(cereal::make_nvp("response_type", type));
    if (type == success) {
        Payload payload;
        ar(cereal::make_nvp("payload", payload));
        return payload;
    }
    upload_failure<Error> failure{util::enum_from_name_or_throw<Error>(type), {}};
    ar(cereal::make_nvp("error", failure.error));
    return failure;
}

net::string_request account_post(const subscription_params& params, const char* target,
                                 const std::string& token, std::string body)
{
    auto req = detail::account_request(params.account_api_host, target, std::move(body));
    req.set(http::field::authorization, "Token " + token);
    req.prepare_payload();
    return req;
}

upload_start_response_payload send_upload_start_request(net::http_client& client,
                                                        const subscription_params& params,
                                                        const std::string& token,
                                                        const upload_start_request& request,
                                                        boost::asio::yield_context yield)
{
    auto res = client.send_request(
        account_post(params, "/api/v1/user/projects/upload/start/", token, to_json(request)),
        params.account_api_host, detail::account_port, yield);
    util::logger()->info("send_upload_start_request: {}",
                         detail::without_storage_query(res.body()));
    auto reply = read_upload_start_response(res.body());
    if (auto* failure = std::get_if<upload_failure<upload_start_error>>(&reply)) {
        switch (failure->code) {
        case upload_start_error::authentication_failed:
        case upload_start_error::not_authenticated:
            throw std::runtime_error{auth_failed_text};
        default:
            throw std::runtime_error{failure->error};
        }
    }
    return std::get<upload_start_response_payload>(std::move(reply));
}

void send_upload_request(net::http_client& client, const subscription_params& params,
                         const std::string& bundle_path, std::uint64_t size,
                         const upload_start_response_payload& payload,
                         const std::function<void(double)>& progress,
                         boost::asio::yield_context yield)
{
    auto address = detail::split_storage_address(payload.url);
    if (!address)
        throw std::runtime_error{"invalid server URL"};

    net::file_request req;
    boost::system::error_code ec;
    req.body().open(bundle_path.c_str(), boost::beast::file_mode::scan, ec);
    if (ec)
        throw std::runtime_error{ec.message()};
    if (req.body().size() != size)
        throw std::runtime_error{"internal error: invalid data size"};

    req.method(http::verb::put);
    req.version(11);
    // Without a path the request line would lack its target.
    req.target(address->rest.empty() ? std::string{"/"} : address->rest);
    req.set(http::field::user_agent, "Boost.Beast/330");
    req.set(http::field::host, params.upload_storage_host);
    req.set(http::field::accept, "*/*");
    req.set(http::field::content_type, "application/octet-stream");
    req.set("x-amz-acl", "public-read");
    req.prepare_payload();

    const auto path = std::string_view{address->rest}.substr(0, address->rest.find('?'));
    util::logger()->info("send_upload_request: id:{} host:'{}' path:'{}' length:{}", payload.id,
                         address->host, path, size);

    std::uint64_t sent = 0;
    auto res = client.send_request_file(
        std::move(req), address->host, detail::account_port,
        [&](std::uint64_t n) {
            sent += n;
            // An empty bundle is sent whole as soon as it is sent at all.
            progress(size == 0 ? 0.9
                               : static_cast<double>(sent) / static_cast<double>(size) * 0.8 + 0.1);
        },
        yield);
    progress(0.95);
    if (res.result_int() != 200) {
        throw std::runtime_error{fmt::format(
            "server error: {} - {}", res.result_int(),
            std::string_view{http::obsolete_reason(static_cast<http::status>(res.result_int()))})};
    }
}

std::string send_upload_finish_request(net::http_client& client, const subscription_params& params,
                                       const std::string& token,
                                       const upload_finish_request& request,
                                       boost::asio::yield_context yield)
{
    auto res = client.send_request(
        account_post(params, "/api/v1/user/projects/upload/finish/", token, to_json(request)),
        params.account_api_host, detail::account_port, yield);
    util::logger()->info("send_upload_finish_request: {}", res.body());
    auto reply = read_upload_finish_response(res.body());
    if (auto* failure = std::get_if<upload_failure<upload_finish_error>>(&reply))
        throw std::runtime_error{failure->error};
    return std::get<upload_finish_response_payload>(std::move(reply)).share_url;
}

void run_upload(const bundle_context& ctx, const upload_job& job, boost::asio::yield_context yield)
{
    // Until the absolute path is known the failure names the path as given.
    std::string shown_path = job.bundle_path;
    std::string id = "publish::" + job.bundle_path;
    try {
        shown_path = fs::absolute(job.bundle_path).string();
        id = "publish::" + shown_path;
        const auto file_name = fs::path{job.bundle_path}.filename().string();
        const upload_progress_reporter report{ctx, id, fmt::format("Uploading {} ...", file_name)};
        report(0.0);

        auto& client = ctx.get<net::http_client>();
        const auto& params = ctx.get<subscription_params>();
        const std::uint64_t size = fs::file_size(job.bundle_path);
        const auto payload = send_upload_start_request(
            client, params, job.token, {job.name, file_name, job.author, size}, yield);
        report(0.1);
        send_upload_request(client, params, job.bundle_path, size, payload,
                            std::function<void(double)>{report}, yield);
        const auto share_url = send_upload_finish_request(client, params, job.token,
                                                          {payload.id, job.name, size}, yield);
        util::logger()->info("Success uploading of bundle file: {}: URL:'{}'", shown_path,
                             share_url);
        ctx.dispatch(messenger_action{dismiss_message_by_id_action{id}});
        ctx.dispatch(messenger_action{
            message{message_finished, "Upload successfully finished.", share_url, "", 0.0f, {}}});
    } catch (const std::exception& e) {
        util::logger()->error("Error while uploading bundle file ({}): {}", shown_path, e.what());
        ctx.dispatch(messenger_action{message{message_notice, e.what(), "", id, 0.0f, {}}});
    }
}

} // namespace

void upload_progress_reporter::operator()(double fraction) const
{
    ctx_.dispatch(messenger_action{
        message{message_activity, text_, "", id_, static_cast<float>(fraction), {}}});
}

std::string to_json(const upload_start_request& r)
{
    return write_json(cereal::make_nvp("name", r.name),
                      cereal::make_nvp("original_file_name", r.original_file_name),
                      cereal::make_nvp("author", r.author), cereal::make_nvp("size", r.size));
}

std::string to_json(const upload_finish_request& r)
{
    return write_json(cereal::make_nvp("file_id", r.file_id), cereal::make_nvp("name", r.name),
                      cereal::make_nvp("size", r.size));
}

upload_start_response read_upload_start_response(const std::string& body)
{
    return read_reply<upload_start_response_payload, upload_start_error>(body, "success_start");
}

upload_finish_response read_upload_finish_response(const std::string& body)
{
    return read_reply<upload_finish_response_payload, upload_finish_error>(body, "success_finish");
}

bundle_effect publish_bundle_effect(std::string name, std::string bundle_path, std::string token,
                                    unsigned author)
{
    return [job = upload_job{std::move(name), std::move(bundle_path), std::move(token), author}](
               const bundle_context& ctx) -> store::future {
        // The upload's stack is the coroutine library's default (about 100 KiB);
        // nothing on it recurses with the size of what the server sends.
        detail::spawn_on_new_strand(
            ctx.get<net::http_client>(), boost::coroutines::stack_traits::default_size(), "upload",
            [ctx, job](boost::asio::yield_context yield) { run_upload(ctx, job, yield); });
        return {};
    };
}

namespace detail {

std::optional<storage_address> split_storage_address(std::string_view url)
{
    std::size_t at = 0;
    if (url.starts_with("https://"))
        at = 8;
    else if (url.starts_with("http://"))
        at = 7;
    else
        return std::nullopt;
    const std::size_t host_end = std::min(url.find_first_of(":^/", at), url.size());
    std::size_t rest = host_end;
    if (rest < url.size() && url[rest] == ':') {
        ++rest;
        while (rest < url.size() && url[rest] >= '0' && url[rest] <= '9')
            ++rest;
    }
    // "." matches neither line terminator, and only the host may hold one.
    if (url.find_first_of("\r\n", rest) != std::string_view::npos)
        return std::nullopt;
    return storage_address{std::string{url.substr(at, host_end - at)},
                           std::string{url.substr(rest)}};
}

namespace {

// The end of the JSON string whose opening quote is at `open`, or npos.
std::size_t string_end(std::string_view s, std::size_t open)
{
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

// The characters of a raw JSON string as far as they can be ASCII, each with
// where it starts in the raw text; other characters decode to a blank.
struct decoded_char
{
    char c;
    std::size_t at;
};

int hex_digit(char h)
{
    if (h >= '0' && h <= '9')
        return h - '0';
    if (h >= 'a' && h <= 'f')
        return h - 'a' + 10;
    if (h >= 'A' && h <= 'F')
        return h - 'A' + 10;
    return -1;
}

std::vector<decoded_char> decode(std::string_view raw, std::size_t from, std::size_t to)
{
    std::vector<decoded_char> out;
    for (std::size_t i = from; i < to; ++i) {
        const std::size_t at = i;
        char c = raw[i];
        if (c == '\\' && i + 1 < to) {
            c = raw[++i];
            if (c == 'u' && i + 4 < to) {
                unsigned v = 0;
                bool hex = true;
                for (std::size_t k = 1; k <= 4; ++k) {
                    const int d = hex_digit(raw[i + k]);
                    hex = hex && d >= 0;
                    v = v * 16 + static_cast<unsigned>(std::max(d, 0));
                }
                c = hex && v < 0x80 ? static_cast<char>(v) : ' ';
                i += 4;
            }
        }
        out.push_back({c, at});
    }
    return out;
}

} // namespace

std::string without_storage_query(std::string_view body)
{
    std::string out;
    out.reserve(body.size());
    bool url_value_next = false;
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            if (url_value_next && body[i] != ':' &&
                !std::isspace(static_cast<unsigned char>(body[i])))
                url_value_next = false;
            out += body[i++];
            continue;
        }
        const std::size_t end = std::min(string_end(body, i), body.size());
        const auto chars = decode(body, i + 1, end);
        std::size_t next = end + 1;
        while (next < body.size() && std::isspace(static_cast<unsigned char>(body[next])))
            ++next;
        const bool key = next < body.size() && body[next] == ':';
        std::size_t keep = end;
        if (key) {
            std::string text;
            for (const auto& d : chars)
                text += d.c;
            url_value_next = text == "url";
        } else if (url_value_next) {
            for (const auto& d : chars) {
                if (d.c == '?') {
                    keep = d.at;
                    break;
                }
            }
            url_value_next = false;
        }
        out.append(body.substr(i, keep - i));
        if (end < body.size())
            out += '"';
        i = end + 1;
    }
    return out;
}

} // namespace detail

} // namespace osr::model

/*
 * Uploads a bundle in three steps on one coroutine: a start request yields an id and a storage
 * address, a PUT sends the file there, and a finish request trades the id for the share address.
 * publish_bundle_effect() starts run_upload(), which calls the steps in that order. A step reports
 * failure by throwing, so the later ones are skipped and the single handler in run_upload() turns
 * the exception into a message. The progress fraction goes from 0 to 0.1 after the start, up to
 * 0.9 while the file is sent, and to 0.95 once the storage has answered.
 */
#include "osr/net/http_fields.hpp"

#include "osr/model/account/project_upload.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "osr/util/log.hpp"

namespace osr::model {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

constexpr const char* auth_failed_text =
    "Authentication failed. Please logout/login and try again.";

// Owns its strings, because the coroutine goes on reading them after the effect that started it
// has returned.
struct upload_job
{
    std::string name;
    std::string bundle_path;
    std::string token;
    unsigned author = 0;
};

net::string_request account_post(const subscription_params& params, const char* target,
                                 const std::string& token, std::string body)
{
    auto req = detail::account_request(params.account_api_host, target, std::move(body));
    req.set(http::field::authorization, "Token " + token);
    // Derives Content-Length from the body, so it has to come after the last change to the body.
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
    // Logged before parsing, so a reply that the reader rejects still leaves a trace.
    util::logger()->info("send_upload_start_request: {}",
                         detail::without_storage_query(res.body()));
    auto reply = read_upload_start_response(res.body());
    if (auto* failure = std::get_if<upload_failure<upload_start_error>>(&reply)) {
        // Both refusals that concern the token get one fixed text telling the user to log in
        // again. The others, such as error_size_required, pass on the service's own text.
        switch (failure->code) {
        case upload_start_error::authentication_failed:
        case upload_start_error::not_authenticated:
            throw std::runtime_error{auth_failed_text};
        default:
            throw std::runtime_error{failure->error};
        }
    }
    // Cannot throw: the variant has two alternatives, and the failure has already left the
    // function.
    return std::get<upload_start_response_payload>(std::move(reply));
}

// `size` is the length announced in the start request, and `progress` receives fractions of the
// whole upload, not of this step alone.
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
    // Opens an existing file for sequential reading. The body is streamed from disk, so the bundle
    // is not held in memory as a whole.
    req.body().open(bundle_path.c_str(), boost::beast::file_mode::scan, ec);
    if (ec)
        throw std::runtime_error{ec.message()};
    // The size was taken before the start request went out. A file that has grown or shrunk since
    // then stops here, before a byte is sent under the wrong length.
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

    // Leaves the query out of the log: "/a/b?x=1" is logged as "/a/b". Without a "?" find() gives
    // npos and substr() keeps the whole path.
    const auto path = std::string_view{address->rest}.substr(0, address->rest.find('?'));
    util::logger()->info("send_upload_request: id:{} host:'{}' path:'{}' length:{}", payload.id,
                         address->host, path, size);

    std::uint64_t sent = 0;
    auto res = client.send_request_file(
        std::move(req), address->host, detail::account_port,
        [&](std::uint64_t n) {
            // `n` counts the bytes since the previous call, hence the sum. The share sent is
            // mapped onto 0.1 to 0.9: 250 of 1000 bytes give 0.25 * 0.8 + 0.1 = 0.3.
            sent += n;
            // An empty bundle is sent whole as soon as it is sent at all.
            progress(size == 0 ? 0.9
                               : static_cast<double>(sent) / static_cast<double>(size) * 0.8 + 0.1);
        },
        yield);
    progress(0.95);
    // Only 200 counts as success, so other 2xx codes fail too. A 403 reads "server error: 403 -
    // Forbidden".
    if (res.result_int() != 200) {
        throw std::runtime_error{fmt::format(
            "server error: {} - {}", res.result_int(),
            std::string_view{http::obsolete_reason(static_cast<http::status>(res.result_int()))})};
    }
}

// Returns the share address alone; the reply's id and name are dropped. Here every refusal shows
// the service's text, with no special case for the token.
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
        // May throw, so it runs inside the try. `id` changes along with the path and before the
        // first report, so progress and failure use the same id.
        shown_path = fs::absolute(job.bundle_path).string();
        id = "publish::" + shown_path;
        const auto file_name = fs::path{job.bundle_path}.filename().string();
        const upload_progress_reporter report{ctx, id, fmt::format("Uploading {} ...", file_name)};
        // Sent before the dependencies are looked up, so the user sees the upload even if it fails
        // at once.
        report(0.0);

        auto& client = ctx.get<net::http_client>();
        const auto& params = ctx.get<subscription_params>();
        // Throws for a missing file, which ends the upload before the service has heard of it.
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
        // The success message carries no id and so cannot take the place of the progress message,
        // which has to be dismissed first. The failure message below reuses the id instead.
        ctx.dispatch(messenger_action{dismiss_message_by_id_action{id}});
        ctx.dispatch(messenger_action{
            message{message_finished, "Upload successfully finished.", share_url, "", 0.0f, {}}});
    } catch (const std::exception& e) {
        // Only std::exception is caught. Boost unwinds an abandoned coroutine with an exception
        // outside that hierarchy, and swallowing it would break the unwinding.
        util::logger()->error("Error while uploading bundle file ({}): {}", shown_path, e.what());
        ctx.dispatch(messenger_action{message{message_notice, e.what(), "", id, 0.0f, {}}});
    }
}

} // namespace

// Dispatches a complete message on each call, with the same id and text and a new fraction.
void upload_progress_reporter::operator()(double fraction) const
{
    ctx_.dispatch(messenger_action{
        message{message_activity, text_, "", id_, static_cast<float>(fraction), {}}});
}

// The job is copied into the coroutine, not moved, so the effect keeps its own and can be run
// again.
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

} // namespace osr::model

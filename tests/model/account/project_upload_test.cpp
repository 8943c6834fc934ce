#include <cmath>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "osr/model/account/project_upload.hpp"
#include "osr/util/digest.hpp"
#include "tests/model/account/upload_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/number_texts.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace test;
using osr::test::server_script;
using osr::test::tls_test_server;

message failure_message(const std::string& text, const std::string& id)
{
    return {message_notice, text, "", id, 0.0f, {}};
}

const message success_notice{
    message_finished, "Upload successfully finished.", share_url, "", 0.0f, {}};

std::string json_request(const std::string& target, const std::string& token,
                         const std::string& body)
{
    return "POST " + target +
           " HTTP/1.1\r\n"
           "Host: localhost\r\n"
           "User-Agent: Boost.Beast/330\r\n"
           "Accept: */*\r\n"
           "Content-Type: application/json\r\n"
           "Authorization: Token " +
           token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// --- a whole upload on the wire ------------------------------------------

TEST_F(upload_network, progress_requests_and_notice_of_a_10000_byte_bundle)
{
    constexpr std::uint64_t n = 10000;
    const auto path = bundle_of(n);
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    publish(redirect, path.string());
    const auto id = id_of(path);

    // 0, 0.1, then 0.1 + 0.8 × sent/N after each piece of at most 4 KiB,
    // 0.9 once more for the transport's last call, 0.95 once the storage answered.
    const auto values = recorder.progress(id);
    ASSERT_GE(values.size(), 6u);
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_EQ(values[1], 0.1f);
    std::uint64_t sent = 0;
    std::size_t i = 2;
    for (; i < values.size() && sent < n; ++i) {
        std::uint64_t t = sent + 1;
        const auto at = [&](std::uint64_t total) {
            return static_cast<float>(static_cast<double>(total) / static_cast<double>(n) * 0.8 +
                                      0.1);
        };
        while (t <= std::min(n, sent + 4096) && at(t) != values[i])
            ++t;
        ASSERT_LE(t, std::min(n, sent + 4096)) << "value " << i << " is " << values[i];
        sent = t;
    }
    EXPECT_EQ(sent, n);
    EXPECT_EQ(std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(i), values.end()),
              (std::vector<float>{0.9f, 0.95f}));
    for (const auto& a : recorder.actions()) {
        if (const auto* m = std::get_if<message>(&a); m && m->kind == message_activity) {
            EXPECT_EQ(
                *m,
                (message{
                    message_activity, "Uploading song.osrmelvador ...", "", id, m->progress, {}}));
        }
    }

    // The progress message goes, and the notice with the share address stays.
    const auto actions = recorder.actions();
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(to_text(actions[actions.size() - 2]), "dismiss " + id);
    EXPECT_EQ(recorder.list(), std::vector<message>{success_notice});

    const auto conns = server.wait_for_connections(3);
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[0].received,
              json_request(start_target, secret_token,
                           "{\n    \"name\": \"Ann - Song\",\n    \"original_file_name\": "
                           "\"song.osrmelvador\",\n    \"author\": 7,\n    \"size\": 10000\n}"));
    const std::string put_header = "PUT /bucket/song.osrmelvador?" + storage_secret +
                                   " HTTP/1.1\r\n"
                                   "User-Agent: Boost.Beast/330\r\n"
                                   "Host: storage.localhost\r\n"
                                   "Accept: */*\r\n"
                                   "Content-Type: application/octet-stream\r\n"
                                   "x-amz-acl: public-read\r\n"
                                   "Content-Length: 10000\r\n\r\n";
    EXPECT_EQ(conns[1].received.substr(0, put_header.size()), put_header);
    EXPECT_EQ(conns[1].received.size(), put_header.size() + n);
    EXPECT_EQ(conns[1].body_sha256, util::sha256_digest(osr::test::read_bytes(path)));
    EXPECT_EQ(conns[2].received,
              json_request(finish_target, secret_token,
                           "{\n    \"file_id\": 42,\n    \"name\": \"Ann - Song\",\n    \"size\": "
                           "10000\n}"));
    EXPECT_EQ(redirect.ports_asked(), (std::vector<std::string>{"443", "443", "443"}));
    EXPECT_EQ(redirect.hosts_asked(),
              (std::vector<std::string>{"localhost", "localhost", "localhost"}));

    EXPECT_EQ(upload_log_lines(log.text()),
              (std::vector<std::string>{
                  "info send_upload_start_request: " +
                      start_reply("https://localhost/bucket/song.osrmelvador"),
                  "info send_upload_request: id:42 host:'localhost' "
                  "path:'/bucket/song.osrmelvador' length:10000",
                  "info send_upload_finish_request: " + finish_reply(),
                  "info Success uploading of bundle file: " + fs::absolute(path).string() +
                      ": URL:'" + share_url + "'",
              }));
    expect_no_secrets(log, {storage_secret});
}

TEST_F(upload_network, an_empty_bundle_reports_0_9_and_uploads)
{
    const auto path = bundle_of(0);
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    publish(redirect, path.string());
    const auto values = recorder.progress(id_of(path));
    for (float v : values)
        EXPECT_FALSE(std::isnan(v));
    EXPECT_EQ(values, (std::vector<float>{0.0f, 0.1f, 0.9f, 0.95f}));
    EXPECT_EQ(recorder.list(), std::vector<message>{success_notice});
}

// --- storage addresses ----------------------------------------------------

struct address_case
{
    const char* name;
    std::string reply; // the start reply
    std::string target;
    std::string logged_path;
    unsigned start_status = 200;
};

void PrintTo(const address_case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<address_case> address_cases()
{
    const std::string long_query(2000, 'q');
    return {
        {"port_is_ignored", start_reply("https://localhost:8443/b/x?" + storage_secret),
         "/b/x?" + storage_secret, "/b/x"},
        {"http_is_sent_over_tls", start_reply("http://localhost/b/x?" + storage_secret),
         "/b/x?" + storage_secret, "/b/x"},
        {"no_path_sends_the_root", start_reply("https://localhost"), "/", ""},
        {"escaped_slashes_and_question_mark",
         start_reply(R"(https:\/\/localhost\/b\/x\u003f)" + storage_secret),
         "/b/x?" + storage_secret, "/b/x"},
        {"address_of_2000_characters",
         start_reply("https://localhost/b/x?" + storage_secret + "&" + long_query),
         "/b/x?" + storage_secret + "&" + long_query, "/b/x"},
        {"start_status_is_not_read", start_reply("https://localhost/b/x?" + storage_secret),
         "/b/x?" + storage_secret, "/b/x", 401},
    };
}

class upload_address : public upload_network, public ::testing::WithParamInterface<address_case>
{
};

TEST_P(upload_address, is_put_to_its_host_on_port_443)
{
    const auto& c = GetParam();
    const auto path = bundle_of(300);
    tls_test_server server{certs.localhost,
                           upload_script(c.reply, finish_reply(), 200, c.start_status)};
    port_redirect redirect{client, server.port_text()};
    publish(redirect, path.string());
    EXPECT_EQ(recorder.list(), std::vector<message>{success_notice});
    const auto conns = server.wait_for_connections(3);
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[1].target, c.target);
    EXPECT_EQ(redirect.ports_asked(), (std::vector<std::string>{"443", "443", "443"}));
    EXPECT_EQ(redirect.hosts_asked()[1], "localhost");
    const auto lines = upload_log_lines(log.text());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "info send_upload_request: id:42 host:'localhost' path:'" + c.logged_path +
                            "' length:300");
    expect_no_secrets(log, {storage_secret});
}

INSTANTIATE_TEST_SUITE_P(table, upload_address, ::testing::ValuesIn(address_cases()),
                         [](const auto& info) { return std::string{info.param.name}; });

// --- failures ---------------------------------------------------------------

struct failure_case
{
    const char* name;
    server_script script;
    std::string text;
    std::size_t requests; // connections the server sees
    float last_progress;  // of the progress message before the failure
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<failure_case> failure_cases()
{
    const std::string auth = "Authentication failed. Please logout/login and try again.";
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const auto start = [](const std::string& body, unsigned status = 200) {
        return upload_script(body, finish_reply(), 200, status);
    };
    const auto finish = [](const std::string& body) {
        return upload_script(start_reply(storage_url), body);
    };
    const auto put = [](unsigned status) {
        return upload_script(start_reply(storage_url), finish_reply(), status);
    };
    const std::string uint_error =
        "rapidjson internal assertion failure: data_.f.flags & kUintFlag";
    return {
        {"authentication_failed", start(refusal("authentication_failed", "bad token")), auth, 1,
         0.0f},
        {"not_authenticated", start(refusal("not_authenticated", "who?"), 401), auth, 1, 0.0f},
        {"author_required", start(refusal("error_author_required", "author is required")),
         "author is required", 1, 0.0f},
        {"unknown_code", start(refusal("error_other", "x")), "unknown enum name", 1, 0.0f},
        {"unknown_code_without_error", start(R"({"response_type": "weird"})"), "unknown enum name",
         1, 0.0f},
        {"success_in_other_letter_case",
         start(R"({"response_type": "Success_Start", "payload": {"id": 1, "url": "x"}})"),
         "unknown enum name", 1, 0.0f},
        {"start_reply_is_no_json", start("<html>bad gateway</html>"),
         "rapidjson internal assertion failure: IsObject()", 1, 0.0f},
        {"id_negative", start(start_reply(storage_url, "-1")), uint_error, 1, 0.0f},
        {"id_beyond_32_bits", start(start_reply(storage_url, "4294967296")), uint_error, 1, 0.0f},
        {"id_fraction", start(start_reply(storage_url, "1.5")), uint_error, 1, 0.0f},
        {"start_reply_nested_5000_deep",
         start(R"({"response_type": "success_start", "payload": {"id": 1, "url": )" + deep + "}}"),
         "rapidjson internal assertion failure: IsString()", 1, 0.0f},
        {"address_without_scheme", start(start_reply("localhost/bucket/x")), "invalid server URL",
         1, 0.1f},
        {"address_of_another_scheme", start(start_reply("ftp://localhost/x")), "invalid server URL",
         1, 0.1f},
        {"storage_answers_201", put(201), "server error: 201 - Created", 2, 0.95f},
        {"storage_answers_403", put(403), "server error: 403 - Forbidden", 2, 0.95f},
        {"storage_answers_999", put(999), "server error: 999 - <unknown-status>", 2, 0.95f},
        {"finish_file_id_required", finish(refusal("error_file_id_required", "file id needed")),
         "file id needed", 3, 0.95f},
        {"finish_unknown_code", finish(refusal("not_authenticated", "x")), "unknown enum name", 3,
         0.95f},
        {"finish_without_share_url",
         finish(R"({"response_type": "success_finish", "payload": {"id": 1, "name": "n"}})"),
         "JSON Parsing failed - provided NVP (share_url) not found", 3, 0.95f},
        {"finish_reply_nested_5000_deep", finish(deep),
         "JSON Parsing failed - provided NVP (response_type) not found", 3, 0.95f},
    };
}

class upload_failure_test : public upload_network,
                            public ::testing::WithParamInterface<failure_case>
{
};

TEST_P(upload_failure_test, replaces_the_progress_message_with_its_text)
{
    const auto& c = GetParam();
    const auto path = bundle_of(100);
    tls_test_server server{certs.localhost, c.script};
    port_redirect redirect{client, server.port_text()};
    publish(redirect, path.string());
    const auto id = id_of(path);
    EXPECT_EQ(recorder.list(), std::vector<message>{failure_message(c.text, id)});
    EXPECT_EQ(server.wait_for_connections(c.requests).size(), c.requests);
    const auto values = recorder.progress(id);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), c.last_progress);
    const auto lines = upload_log_lines(log.text());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error Error while uploading bundle file (" +
                                fs::absolute(path).string() + "): " + c.text);
    expect_no_secrets(log, {storage_secret});
}

INSTANTIATE_TEST_SUITE_P(table, upload_failure_test, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(upload_network, a_missing_bundle_sends_no_request)
{
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    const auto path = tmp / "missing.osrmelvador";
    publish(redirect, path.string());
    const auto list = recorder.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id_of(path));
    EXPECT_EQ(list[0].kind, message_notice);
    EXPECT_TRUE(list[0].text.starts_with("filesystem error: cannot get file size: No such file"))
        << list[0].text;
    EXPECT_EQ(recorder.progress(id_of(path)), std::vector<float>{0.0f});
    EXPECT_TRUE(server.connections().empty());
}

TEST_F(upload_network, a_bundle_that_changes_size_is_not_put)
{
    const auto path = bundle_of(1000);
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    redirect.after_request = [&] { osr::test::write_bytes(path, "shorter"); };
    publish(redirect, path.string());
    EXPECT_EQ(recorder.list(), std::vector<message>{failure_message(
                                   "internal error: invalid data size", id_of(path))});
    const auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].target, start_target);
}

TEST_F(upload_network, an_empty_path_ends_in_a_failure_message)
{
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    publish(redirect, "");
    const auto list = recorder.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, message_notice);
    EXPECT_EQ(list[0].id, "publish::");
    EXPECT_FALSE(list[0].text.empty());
    EXPECT_TRUE(server.connections().empty());
    EXPECT_EQ(
        upload_log_lines(log.text()),
        std::vector<std::string>{"error Error while uploading bundle file (): " + list[0].text});
}

TEST_F(upload_network, an_empty_token_is_sent_and_the_service_decides)
{
    const auto path = bundle_of(10);
    tls_test_server server{certs.localhost,
                           upload_script(refusal("not_authenticated", "no token"))};
    port_redirect redirect{client, server.port_text()};
    publish(redirect, path.string(), "", 0);
    const auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    // HTTP drops a value's trailing blanks, and so does the HTTP library
    // before it writes the field.
    EXPECT_NE(conns[0].received.find("\r\nAuthorization: Token\r\n"), std::string::npos);
    EXPECT_NE(conns[0].received.find("\"author\": 0,"), std::string::npos);
    EXPECT_EQ(recorder.list()[0].text, "Authentication failed. Please logout/login and try again.");
}

TEST_F(upload_network, an_unreachable_server_is_a_transport_failure)
{
    const auto path = bundle_of(10);
    std::string closed_port;
    {
        boost::asio::ip::tcp::acceptor a{io, {boost::asio::ip::address_v4::loopback(), 0}};
        closed_port = std::to_string(a.local_endpoint().port());
    }
    port_redirect unreachable{client, closed_port};
    publish(unreachable, path.string());
    const auto list = recorder.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, message_notice);
    EXPECT_NE(list[0].text.find("refused"), std::string::npos) << list[0].text;
    EXPECT_EQ(upload_log_lines(log.text()).back(), "error Error while uploading bundle file (" +
                                                       fs::absolute(path).string() +
                                                       "): " + list[0].text);
}

TEST_F(upload_network, without_the_hosts_setting_the_upload_fails)
{
    const auto path = bundle_of(10);
    publish(client, path.string(), secret_token, 7, false);
    EXPECT_EQ(recorder.list(), std::vector<message>{failure_message(
                                   "missing dependency in lager::deps", id_of(path))});
}

TEST_F(upload_network, the_bundle_reducer_sends_the_accounts_token_and_user_number)
{
    const auto path = bundle_of(50);
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    document_t doc;
    doc.arrangement.meta.artist_name = "Bo";
    doc.arrangement.meta.track_title = "Tune";
    subscription account{"a@b.c", secret_token, "", subscription_state_valid{}};
    account.author = 9;
    auto effect = update(bundle_action{publish_action{{}, path.string()}}, doc, {}, account);
    effect(context(redirect));
    ASSERT_TRUE(recorder.wait_done());
    stop();
    EXPECT_EQ(recorder.list(), std::vector<message>{success_notice});
    const auto conns = server.wait_for_connections(3);
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_NE(conns[0].received.find("Authorization: Token " + std::string{secret_token}),
              std::string::npos);
    EXPECT_NE(conns[0].received.find("\"name\": \"Bo - Tune\",\n    \"original_file_name\": "
                                     "\"song.osrmelvador\",\n    \"author\": 9,"),
              std::string::npos)
        << conns[0].received;
}

// --- the parts on their own --------------------------------------------------

TEST(storage_address, splits_as_the_pattern_would)
{
    // The pattern itself, on addresses short enough for std::regex's recursion.
    const std::regex pattern{"(https?:[/][/])([^:^/]*)(:\\d*)?(.*)?"};
    const std::vector<std::string> heads{"https://", "http://", "htp://",   "https:/",
                                         "HTTPS://", "",        "httpss://"};
    const std::string alphabet = "ab:/^?12.\n\r&= ";
    std::mt19937 gen{5};
    for (int k = 0; k < 5000; ++k) {
        std::string url = heads[gen() % heads.size()];
        const auto len = gen() % 12;
        for (unsigned j = 0; j < len; ++j)
            url += alphabet[gen() % alphabet.size()];
        std::smatch m;
        const bool matched = std::regex_match(url, m, pattern);
        const auto split = detail::split_storage_address(url);
        ASSERT_EQ(split.has_value(), matched) << url;
        if (matched) {
            EXPECT_EQ(split->host, m[2].str()) << url;
            EXPECT_EQ(split->rest, m[4].str()) << url;
        }
    }
    const std::string long_url = "https://h.example/p?" + std::string(100000, 'x');
    const auto split = detail::split_storage_address(long_url);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->rest.size(), 100003u);
}

TEST(storage_address, query_is_left_out_of_the_logged_reply)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"payload": {"url": "https://h/p?secret", "id": 1}})",
         R"({"payload": {"url": "https://h/p", "id": 1}})"},
        {R"({"url" : "https:\/\/h\/p\u003fsecret"})", R"({"url" : "https:\/\/h\/p"})"},
        {R"({"url": "https://h/p\u003Fsecret?more"})", R"({"url": "https://h/p"})"},
        {R"({"\u0075rl": "a?secret"})", R"({"\u0075rl": "a"})"},
        {R"({"url": "no query", "other": "x?y"})", R"({"url": "no query", "other": "x?y"})"},
        {R"({"note": "url", "x": "a?b"})", R"({"note": "url", "x": "a?b"})"},
        {R"({"url": 5, "x": "a?b"})", R"({"url": 5, "x": "a?b"})"},
        {R"({"url": "a\"?secret"})", R"({"url": "a\""})"},
        {R"({"url": "a?unterminated)", R"({"url": "a)"},
        {"not json ? at all", "not json ? at all"},
        {"{\"url\": \"a\\u\xff\xfe\xfd\xfc?secret\"}", "{\"url\": \"a\\u\xff\xfe\xfd\xfc\"}"},
    };
    for (const auto& [body, logged] : cases)
        EXPECT_EQ(detail::without_storage_query(body), logged) << body;
}

TEST(upload_replies, read_by_name_in_any_order)
{
    const auto start = read_upload_start_response(
        R"({"payload": {"url": "u", "extra": [1], "id": 4294967295}, "response_type": "success_start", "error": 5})");
    EXPECT_EQ(std::get<upload_start_response_payload>(start).id, 4294967295u);
    const auto refused = read_upload_start_response(refusal("error_name_required", "name!"));
    const auto& f = std::get<upload_failure<upload_start_error>>(refused);
    EXPECT_EQ(f.code, upload_start_error::error_name_required);
    EXPECT_EQ(f.error, "name!");
    EXPECT_EQ(std::get<upload_finish_response_payload>(read_upload_finish_response(finish_reply()))
                  .share_url,
              share_url);
    EXPECT_EQ(
        to_json(upload_start_request{"a\"b", "f.osrmelvador", 4294967295u, 18446744073709551615u}),
        "{\n    \"name\": \"a\\\"b\",\n    \"original_file_name\": \"f.osrmelvador\",\n    "
        "\"author\": 4294967295,\n    \"size\": 18446744073709551615\n}");
}

// The reply's numbers: an id is an integer of up to 32 bits, every other
// number text is refused as it was; numbers the reader skips do not disturb.
TEST(upload_replies, ids_are_exact_integers_and_other_numbers_are_refused)
{
    for (const auto& text : osr::test::number_texts()) {
        SCOPED_TRACE(text);
        const auto reply = [&](const std::string& id) {
            return R"({"response_type": "success_start", "x": )" + text +
                   R"(, "payload": {"url": "u", "id": )" + id + "}}";
        };
        EXPECT_EQ(std::get<upload_start_response_payload>(read_upload_start_response(reply("7"))).id,
                  7u);
        const bool fits = osr::test::is_integer_text(text) && text.size() <= 10 &&
                          text[0] != '-' && std::stoull(text) <= 4294967295u;
        if (fits) {
            EXPECT_EQ(
                std::get<upload_start_response_payload>(read_upload_start_response(reply(text))).id,
                std::stoull(text));
        } else if (text != "-0") {
            try {
                (void)read_upload_start_response(reply(text));
                ADD_FAILURE() << "read";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "rapidjson internal assertion failure: data_.f.flags & kUintFlag");
            }
        }
    }
    EXPECT_THROW((void)read_upload_start_response(
                     R"({"response_type": "success_start", "payload": {"url": "u", "id": 1e309}})"),
                 std::exception);
}

} // namespace
} // namespace osr::model

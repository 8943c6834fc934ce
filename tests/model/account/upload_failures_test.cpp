// Uploads that fail: each failure replaces the progress message with its
// text, and nothing is put that should not be.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "osr/model/account/project_upload.hpp"
#include "tests/model/account/upload_fixture.hpp"
#include "tests/support/audio_files.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace test;
using osr::test::server_script;
using osr::test::tls_test_server;

// The failure carries the id of the progress message, which is how it takes that message's place
// in the list. Its progress is 0, whatever fraction the upload had reached.
message failure_message(const std::string& text, const std::string& id)
{
    return {message_notice, text, "", id, 0.0f, {}};
}

// --- failures ---------------------------------------------------------------

struct failure_case
{
    const char* name;
    server_script script;
    // Expected in two places: as the message's text and at the end of the error line in the log.
    std::string text;
    std::size_t requests; // connections the server sees
    float last_progress;  // of the progress message before the failure
};

// Found by GoogleTest through argument-dependent lookup; a failing case then prints its name and
// not the bytes of the struct.
void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<failure_case> failure_cases()
{
    // Shared by two refusals, one sent with status 200 and one with 401. The code in the body
    // picks the text, not the HTTP status.
    const std::string auth = "Authentication failed. Please logout/login and try again.";
    // 5000 arrays inside each other, 10000 characters. The reply must end in an ordinary failure
    // message even at this depth.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Each helper spoils one step and leaves the others as they are, so a case can fail only where
    // it means to.
    const auto start = [](const std::string& body, unsigned status = 200) {
        return upload_script(body, finish_reply(), 200, status);
    };
    const auto finish = [](const std::string& body) {
        return upload_script(start_reply(storage_url), body);
    };
    const auto put = [](unsigned status) {
        return upload_script(start_reply(storage_url), finish_reply(), status);
    };
    // The id has to be an unsigned 32-bit integer. -1, 1.5 and 4294967296, one more than the
    // largest such value 4294967295, all fail the same check.
    const std::string uint_error =
        "rapidjson internal assertion failure: data_.f.flags & kUintFlag";
    // The last two numbers tell how far the upload got. One request and 0.0 means the start reply
    // was refused. One request and 0.1 means the reply was read but its address was unusable, so
    // no PUT went out. Two requests and 0.95 means the storage answered with something other than
    // 200; even 201 fails. Three requests means the finish reply was at fault. The error codes
    // belong to their step: not_authenticated has its own text at the start and is an unknown name
    // at the finish.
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
    // Returns with the I/O threads joined, so the recorder and the log can be read below without
    // further waiting.
    publish(redirect, path.string());
    const auto id = id_of(path);
    // One entry in the whole list: the progress message must be gone, not left beside the failure.
    EXPECT_EQ(recorder.list(), std::vector<message>{failure_message(c.text, id)});
    EXPECT_EQ(server.wait_for_connections(c.requests).size(), c.requests);
    const auto values = recorder.progress(id);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), c.last_progress);
    const auto lines = upload_log_lines(log.text());
    ASSERT_FALSE(lines.empty());
    // The failure has to be the last upload line, so nothing about this upload may be logged after
    // it.
    EXPECT_EQ(lines.back(), "error Error while uploading bundle file (" +
                                fs::absolute(path).string() + "): " + c.text);
    // The signed storage address is passed in addition, because a failing PUT could easily put its
    // URL into the log.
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
    // Only the start is compared, as the rest of the text comes from the standard library.
    EXPECT_TRUE(list[0].text.starts_with("filesystem error: cannot get file size: No such file"))
        << list[0].text;
    // The first progress message goes out before the file's size is asked for, so a missing file
    // still shows 0.0 once.
    EXPECT_EQ(recorder.progress(id_of(path)), std::vector<float>{0.0f});
    EXPECT_TRUE(server.connections().empty());
}

TEST_F(upload_network, a_bundle_that_changes_size_is_not_put)
{
    const auto path = bundle_of(1000);
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    // Shrinks the file from 1000 bytes to the 7 of "shorter" once the start request is over. The
    // size found for the PUT then no longer matches the earlier one. The hook must be set before
    // publish, which runs the whole upload.
    redirect.after_request = [&] { osr::test::write_bytes(path, "shorter"); };
    publish(redirect, path.string());
    EXPECT_EQ(recorder.list(), std::vector<message>{failure_message(
                                   "internal error: invalid data size", id_of(path))});
    const auto conns = server.wait_for_connections(1);
    ASSERT_EQ(conns.size(), 1u);
    // The start request is the only one, so the upload stopped before anything reached the
    // storage.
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
    // Written out because id_of makes its path absolute, which an empty path cannot sensibly be.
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
    // The author 0 goes out unchanged as well, as the check of the request's body shows.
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
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // so nothing listens there any more and a connection is refused.
        boost::asio::ip::tcp::acceptor a{io, {boost::asio::ip::address_v4::loopback(), 0}};
        closed_port = std::to_string(a.local_endpoint().port());
    }
    port_redirect unreachable{client, closed_port};
    publish(unreachable, path.string());
    const auto list = recorder.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, message_notice);
    // The system words the rest of the error, so only this part is compared.
    EXPECT_NE(list[0].text.find("refused"), std::string::npos) << list[0].text;
    EXPECT_EQ(upload_log_lines(log.text()).back(), "error Error while uploading bundle file (" +
                                                       fs::absolute(path).string() +
                                                       "): " + list[0].text);
}

TEST_F(upload_network, without_the_hosts_setting_the_upload_fails)
{
    const auto path = bundle_of(10);
    // Uses the client without a redirect, since the lookup of the hosts fails before any address
    // is built.
    publish(client, path.string(), secret_token, 7, false);
    EXPECT_EQ(recorder.list(),
              std::vector<message>{failure_message("missing dependency in lager::deps: "
                                                   "osr::model::subscription_params",
                                                   id_of(path))});
}

} // namespace
} // namespace osr::model

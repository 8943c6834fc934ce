/*
 * Uploads whole bundles to a loopback TLS server and compares the bytes received, the messages
 * shown and the lines logged with exact expectations. A test writes a bundle, starts the server
 * with scripted replies, redirects the client to the server's port, runs the upload, and then
 * reads what the recorder, the server and the log have kept. An upload makes three connections in
 * a fixed order: a JSON start request, a PUT of the bundle to the address in the start reply, and
 * a JSON finish request. The address table repeats that path with different start replies, and the
 * last test enters through the bundle reducer instead of the fixture's publish.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/account/project_upload.hpp"
#include "osr/util/digest.hpp"
#include "tests/model/account/upload_fixture.hpp"
#include "tests/support/audio_files.hpp"

namespace osr::model {
namespace {

namespace fs = std::filesystem;
using namespace test;
using osr::test::server_script;
using osr::test::tls_test_server;

// What the message list must hold after a successful upload. Tests compare the whole list with it,
// so a progress message left behind fails them as well.
const message success_notice{
    message_finished, "Upload successfully finished.", share_url, "", 0.0f, {}};

// Header order and spelling count here, because the result is compared with the received bytes as
// a whole. Content-Length comes from the body's byte count, so an edited body needs no second
// change.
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
    // More than two pieces of 4096 bytes, so the progress loop below sees values from the middle
    // of the transfer and not just its ends.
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
    // Piece sizes are not fixed, so each progress value is turned back into a byte total by trying
    // t upward from sent + 1. With sent = 0, the value 0.42768 gives t = 4096, since 4096 / 10000
    // × 0.8 + 0.1 = 0.42768.
    std::uint64_t sent = 0;
    std::size_t i = 2;
    for (; i < values.size() && sent < n; ++i) {
        std::uint64_t t = sent + 1;
        const auto at = [&](std::uint64_t total) {
            // Computed in double and narrowed at the end, because the comparison is for exact
            // equality. Neighbouring totals differ by 0.8 / 10000 = 0.00008, far more than a
            // float's rounding near 1, so one value cannot match two totals.
            return static_cast<float>(static_cast<double>(total) / static_cast<double>(n) * 0.8 +
                                      0.1);
        };
        while (t <= std::min(n, sent + 4096) && at(t) != values[i])
            ++t;
        // When no total within the next 4096 bytes gives the value, t has run one past the limit
        // and the test stops here. Starting from sent + 1 also makes a repeated or falling value
        // fail.
        ASSERT_LE(t, std::min(n, sent + 4096)) << "value " << i << " is " << values[i];
        sent = t;
    }
    EXPECT_EQ(sent, n);
    // The piece that completes the bundle already gave 10000 / 10000 × 0.8 + 0.1 = 0.9 inside the
    // loop, so the 0.9 expected here is the second one.
    EXPECT_EQ(std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(i), values.end()),
              (std::vector<float>{0.9f, 0.95f}));
    // The expected message borrows m->progress, as the numbers were checked above; this compares
    // the remaining fields, above all the id that ties each update to the same message.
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
    // Compared as one block up to the blank line, so an added header fails the test too. The
    // account's token is not among the headers sent to the storage.
    const std::string put_header = "PUT /bucket/song.osrmelvador?" + storage_secret +
                                   " HTTP/1.1\r\n"
                                   "User-Agent: Boost.Beast/330\r\n"
                                   "Host: storage.localhost\r\n"
                                   "Accept: */*\r\n"
                                   "Content-Type: application/octet-stream\r\n"
                                   "x-amz-acl: public-read\r\n"
                                   "Content-Length: 10000\r\n\r\n";
    EXPECT_EQ(conns[1].received.substr(0, put_header.size()), put_header);
    // Header and body lengths must add up exactly, which rules out missing or surplus bytes; the
    // digest on the next line then covers the content.
    EXPECT_EQ(conns[1].received.size(), put_header.size() + n);
    EXPECT_EQ(conns[1].body_sha256, util::sha256_digest(osr::test::read_bytes(path)));
    EXPECT_EQ(conns[2].received,
              json_request(finish_target, secret_token,
                           "{\n    \"file_id\": 42,\n    \"name\": \"Ann - Song\",\n    \"size\": "
                           "10000\n}"));
    // The redirect records the port and host the client asked for, so port 443 can be checked
    // although the server listens elsewhere.
    EXPECT_EQ(redirect.ports_asked(), (std::vector<std::string>{"443", "443", "443"}));
    EXPECT_EQ(redirect.hosts_asked(),
              (std::vector<std::string>{"localhost", "localhost", "localhost"}));

    // The start reply is expected with its address cut before the question mark, and the PUT line
    // names the path alone: the query must not reach the log.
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

// With N = 0 the share sent / N would be 0 / 0, which is NaN in floating point. The upload must
// report 0.9 once instead and still go through all its steps.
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
    // Expected in the PUT's request line, query included.
    std::string target;
    // Expected in the log, without the query. It stays empty for an address without a path,
    // although the target is then "/".
    std::string logged_path;
    // HTTP status of the start reply. The row with 401 still expects a successful upload, because
    // the reply's body decides.
    unsigned start_status = 200;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on a
// failure; otherwise it would dump the struct's raw bytes.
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

// The address may name port 8443 or plain http, yet the three connections must all ask for 443.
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
    // The four lines are the start reply, the PUT, the finish reply and the success line, so
    // lines[1] describes the PUT.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "info send_upload_request: id:42 host:'localhost' path:'" + c.logged_path +
                            "' length:300");
    expect_no_secrets(log, {storage_secret});
}

// Row names become part of the test names, so GoogleTest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, upload_address, ::testing::ValuesIn(address_cases()),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(upload_network, the_bundle_reducer_sends_the_accounts_token_and_user_number)
{
    const auto path = bundle_of(50);
    tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    document_t doc;
    doc.arrangement.meta.artist_name = "Bo";
    doc.arrangement.meta.track_title = "Tune";
    subscription account{"a@b.c", secret_token, "", subscription_state_valid{}};
    // Differs from the 7 that the first test expects, so the number in the request has to come
    // from this account.
    account.author = 9;
    auto effect = update(bundle_action{publish_action{{}, path.string()}}, doc, {}, account);
    effect(context(redirect));
    // The upload runs on after the effect returns, so the test waits for its end before it stops
    // the fixture and reads the recorder.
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

} // namespace
} // namespace osr::model

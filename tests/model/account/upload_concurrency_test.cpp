// Several uploads at once, each on its own strand and connections, reporting
// through one message list from both I/O threads.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/util/digest.hpp"
#include "tests/model/account/upload_fixture.hpp"

namespace osr::model {
namespace {

using namespace test;

TEST_F(upload_network, four_uploads_at_once_each_end_with_their_notice)
{
    osr::test::tls_test_server server{certs.localhost, upload_script()};
    port_redirect redirect{client, server.port_text()};
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(bundle_of(20000 + 1000 * i, "song" + std::to_string(i) + ".osrmelvador"));
    for (const auto& p : paths)
        publish_bundle_effect("Ann - Song", p.string(), secret_token, 7)(context(redirect));
    ASSERT_TRUE(recorder.wait_for_finished(4));
    stop();

    // Only the four notices stay; each progress message went.
    const auto list = recorder.list();
    ASSERT_EQ(list.size(), 4u);
    for (const auto& m : list)
        EXPECT_EQ(m.kind, message_finished) << m.text;
    for (const auto& p : paths) {
        const auto values = recorder.progress(id_of(p));
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.front(), 0.0f);
        EXPECT_EQ(values.back(), 0.95f);
    }

    // Every PUT body arrived whole.
    std::vector<std::string> put, expected;
    for (const auto& c : server.wait_for_connections(12))
        if (c.target.starts_with("/bucket/"))
            put.push_back(c.body_sha256);
    for (const auto& p : paths)
        expected.push_back(util::sha256_digest(osr::test::read_bytes(p)));
    std::sort(put.begin(), put.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(put, expected);
}

} // namespace
} // namespace osr::model

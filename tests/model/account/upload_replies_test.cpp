// The account service's replies to the upload, read on their own.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/account/project_upload.hpp"
#include "tests/model/account/upload_fixture.hpp"
#include "tests/support/number_texts.hpp"

namespace osr::model {
namespace {

using namespace test;

// The replies carry their keys out of order and with extras, such as an "error" beside a
// successful start, so a reader that went by position or refused unknown keys would fail here.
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
    // The size is 2^64-1, which a double cannot hold exactly, so the expected digits prove it is
    // written as an integer. The quote inside the name must come out escaped.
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
        // The text under test stands in the skipped field "x" while the id is passed separately,
        // so reply("7") tests skipping and reply(text) tests the same text as an id.
        const auto reply = [&](const std::string& id) {
            return R"({"response_type": "success_start", "x": )" + text +
                   R"(, "payload": {"url": "u", "id": )" + id + "}}";
        };
        EXPECT_EQ(std::get<upload_start_response_payload>(read_upload_start_response(reply("7"))).id,
                  7u);
        // The length test comes before std::stoull, since ten digits always fit 64 bits and cannot
        // make it throw. The minus sign is ruled out first because stoull accepts it and wraps.
        const bool fits = osr::test::is_integer_text(text) && text.size() <= 10 &&
                          text[0] != '-' && std::stoull(text) <= 4294967295u;
        // The text "-0" takes neither branch, so only the skipping check above covers it.
        if (fits) {
            EXPECT_EQ(
                std::get<upload_start_response_payload>(read_upload_start_response(reply(text))).id,
                std::stoull(text));
        } else if (text != "-0") {
            try {
                (void)read_upload_start_response(reply(text));
                // ADD_FAILURE records the failure without throwing, so the loop goes on to the
                // next text.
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

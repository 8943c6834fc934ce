/*
 * Checks how a session record turns into JSON text and back, and how it is read from disk. The
 * text tests go through session_data_to_json and from_text, often as a round trip compared with
 * the starting record, so a slip on either side shows. The file tests call read_session_file on
 * paths inside a temporary folder made afresh in each test, and cover missing, non-regular and
 * oversized input. Several expectations pin exact output or exception text, so rewording a message
 * or changing the indentation breaks them.
 */
#include "osr/model/settings/session_file.hpp"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/file_checks.hpp"
#include "tests/support/number_texts.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model {
namespace {

session_data from_text(const std::string& text)
{
    std::istringstream in(text);
    return session_data_from_json(in);
}

TEST(session_file, record_layout)
{
    // Three initialisers leave held_back empty, and its key is then left out, whereas an empty
    // original_path is still written.
    EXPECT_EQ(session_data_to_json({"0-1", "", "/d/s/document.osrmelvador"}), R"({
    "id": "0-1",
    "original_path": "",
    "backup_path": "/d/s/document.osrmelvador"
})");
}

// A record that holds a session back names it last; one that holds none is
// written as before, and reads back with none.
TEST(session_file, a_held_back_session_is_named_last)
{
    const session_data holding{"0-1", "/u/a", "/d/s/document.osrmelvador",
                               "00000000-0000-0000-1000-000000000000"};
    EXPECT_EQ(session_data_to_json(holding), R"({
    "id": "0-1",
    "original_path": "/u/a",
    "backup_path": "/d/s/document.osrmelvador",
    "held_back": "00000000-0000-0000-1000-000000000000"
})");
    EXPECT_EQ(from_text(session_data_to_json(holding)), holding);
    EXPECT_EQ(from_text(R"({"id": "a", "backup_path": "b"})").held_back, "");
    // The fixed order applies to writing only: held_back is accepted here ahead of id.
    EXPECT_EQ(from_text(R"({"held_back": "h", "id": "a"})"), (session_data{"a", "", "", "h"}));
}

TEST(session_file, members_in_any_order_each_optional)
{
    EXPECT_EQ(from_text(R"({"id": "a"})"), (session_data{"a", "", ""}));
    EXPECT_EQ(from_text(R"({"backup_path": "b", "x": 1, "original_path": "o", "id": "i"})"),
              (session_data{"i", "o", "b"}));
    EXPECT_EQ(from_text("{}"), session_data{});
    // Quotes and backslashes need JSON escapes, and \xc3\xa9 is one character in two UTF-8 bytes;
    // all must come back byte for byte.
    const session_data odd{"\"quoted\"", "/a b/\xc3\xa9", "\\back"};
    EXPECT_EQ(from_text(session_data_to_json(odd)), odd);
}

TEST(session_file, not_json_or_a_member_of_another_kind_fails)
{
    // "7" is valid JSON but no object, and a null path is refused rather than taken as absent.
    for (const char* text : {"", "{", "nope", "7", R"({"id": 7})", R"({"original_path": null})",
                             R"({"backup_path": ["x"]})"}) {
        EXPECT_ANY_THROW(from_text(text)) << text;
    }
}

TEST(session_file, numbers_are_no_strings_and_leave_other_members_whole)
{
    for (const auto& text : test::number_texts()) {
        SCOPED_TRACE(text);
        // The number stands both as a member and inside an array, so skipping it must not disturb
        // the id between them.
        EXPECT_EQ(from_text(R"({"x": )" + text + R"(, "id": "a", "y": [)" + text + "]}"),
                  (session_data{"a", "", ""}));
        try {
            from_text(R"({"id": )" + text + "}");
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "rapidjson internal assertion failure: IsString()");
        }
    }
    // 1e309 is beyond the range of a double (about 1.8e308), so it fails the whole read even under
    // an ignored key.
    EXPECT_ANY_THROW(from_text(R"({"id": "a", "x": 1e309})"));
}

TEST(session_file, strings_past_64_kib_round_trip)
{
    for (const std::string& text :
         {std::string(65535, 'a'), std::string(65536, 'b'), std::string(65537, 'c'),
          std::string(std::size_t{1} << 20, 'd'), std::string(11000, '\x01')}) {
        const session_data data{text, text, text};
        // Comparing inside EXPECT_TRUE keeps a failure from printing strings of up to 1 MiB; the
        // size identifies the case.
        EXPECT_TRUE(from_text(session_data_to_json(data)) == data) << text.size();
    }
}

TEST(session_file, a_missing_file_reads_as_empty_text)
{
    test::temp_dir tmp;
    try {
        read_session_file(tmp / "session.json");
        FAIL() << "read";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "rapidjson internal assertion failure: IsObject()");
    }
    EXPECT_ANY_THROW(read_session_file(tmp.path())); // a folder
}

TEST(session_file, a_named_pipe_or_a_folder_is_refused_unread)
{
    test::temp_dir tmp;
    // A blocking open of a pipe with no writer waits forever, so the kind of file has to be
    // checked before that or this test hangs.
    test::make_fifo(tmp / "session.json");
    for (const auto& path : {tmp / "session.json", tmp.path()}) {
        EXPECT_THAT(
            [&] { read_session_file(path); },
            ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr("not a regular file")));
    }
}

TEST(session_file, a_file_past_the_size_cap_is_refused)
{
    test::temp_dir tmp;
    const std::string head = R"({"id": "big"})";
    // Trailing spaces are legal JSON, so padding the 13-byte head reaches the cap exactly while
    // the record stays valid; one more space then changes nothing but the size.
    const std::string at_cap = head + std::string(max_session_file_size - head.size(), ' ');
    test::write_text(tmp / "session.json", at_cap);
    EXPECT_EQ(read_session_file(tmp / "session.json").id, "big");
    test::write_text(tmp / "session.json", at_cap + " ");
    EXPECT_THAT(
        [&] { read_session_file(tmp / "session.json"); },
        ::testing::ThrowsMessage<std::exception>(::testing::StrEq(
            "session file larger than " + std::to_string(max_session_file_size) + " bytes")));
}

} // namespace
} // namespace osr::model

/*
 * Checks how a document of unknown version is read from a stream: the version is found first, then
 * the matching reader runs, and older records come back lifted to the current one. Most tests feed
 * a short text through read_record or load_document_record and compare either the resulting record
 * or the error text. The others look at the limits on nesting and size, and at the stream itself:
 * where a pass starts, where the stream stands afterwards, and what a read error leaves behind.
 */
#include "support.hpp"

#include "osr/format/istream_restore_guard.hpp"
#include "osr/format/json_input.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/load_legacy_document.hpp"

#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <ios>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::format;
using test::error_of;
using test::read_record;

TEST(load_document_record, dispatch_by_major_version)
{
    // Messages are matched as fragments, so a row may give just the start of a longer text. Among
    // the rows, "42" is a complete JSON value and fails for not being an object, while the last
    // row also starts with a digit but is no JSON document and gets the error of the old text
    // importer.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version": "11.0.0"})", "document uses a newer version of the format"},
        {R"({"version": "0.0.0"})", "invalid document version"},
        {R"({"version": "-1.0.0"})", "invalid document version"},
        {R"({"version": "1.0.0", "arrangement": "0, sections 1;"})", "Error parsing file, line: "},
        {R"({"version": "6.0.0", "arrangement": {"tempo": "x", "bpm": "y"}})",
         "rapidjson internal assertion failure: IsNumber()"},
        // Said as the wrong version below is said.
        {R"({"arrangement": {}})",
         R"(invalid document version: the document has no "version", a text such as "10.0.0")"},
        {R"(["10.0.0"])",
         R"(invalid document version: the document has no "version", a text such as "10.0.0")"},
        {R"({"version": 10})", R"(invalid document version: "version" must be a text)"},
        {R"({"version": "10.0"})", "invalid version text: \"10.0\""},
        {"42", "rapidjson internal assertion failure: IsObject()"},
        {"", "invalid document: The document is empty."},
        {R"({"version": "10.0.0"} x)", "invalid document: The document root must not be followed"},
        {R"({"version": "10.0.0", )", "invalid document"},
        {"0, sections 2;\n1, tempo 120;\n", "Error parsing file, line: "},
    };
    for (const auto& [text, message] : cases) {
        const std::string got = error_of([&] { read_record(text); });
        EXPECT_NE(got.find(message), std::string::npos) << text << ": got \"" << got << "\"";
    }
}

TEST(load_document_record, the_version_read_travels_with_the_record)
{
    EXPECT_EQ(read_record(R"({"arrangement": {}, "version": "10.4.2"})").version,
              (version{10, 4, 2}));
    for (const char* v : {"7.2.1", "8.0.0", "9.1.0"}) {
        const auto r = read_record(std::string(R"({"version": ")") + v + "\"}");
        // The record keeps the version of the file, not that of the layout it was lifted to.
        EXPECT_EQ(r.version, parse_version(v));
        // Lifted from the initial values of its own version.
        EXPECT_EQ(r.arrangement.master_chain.limiter.values.at("global_bypass"), 1.0);
    }
    // A version-8 document's id is drawn, not read.
    const auto r8 = read_record(
        R"({"version": "8.0.0", "arrangement": {"id": "11111111-1111-1111-1111-111111111111"}})");
    // An exact id can be expected because the draw is repeatable; a change in how ids are drawn
    // during the upgrade shows up here.
    EXPECT_EQ(util::uuid_to_string(r8.arrangement.id), "6fe9ea22-c5bb-490d-87f1-3c5deeaf1e7e");
}

TEST(load_document_record, nesting_ten_million_deep_fails_without_a_crash)
{
    const std::size_t depth = 10'000'000;
    // The depth is tried both at the root and inside a member that belongs to the format, so the
    // limit has to hold in either place.
    for (const std::string& open :
         {std::string(depth, '['),
          R"({"version": "10.0.0", "arrangement": )" + std::string(depth, '[')}) {
        const std::string got = error_of([&] { read_record(open); });
        EXPECT_NE(got.find("nested deeper"), std::string::npos) << got;
    }
    // Here the brackets balance, so the refusal comes from the depth and not from a missing end.
    const std::string closed = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_NE(error_of([&] { read_record(closed); }).find("nested deeper"), std::string::npos);
}

TEST(load_document_record, text_beyond_the_size_cap_is_refused)
{
    // Refused as the chunks arrive, before the rest is read.
    const std::string text = R"({"version": "10.0.0", "x": ")" + std::string(1 << 18, 'x') + "\"}";
    // The string holds 262144 letters and the cap is 131072 bytes, so the text is about twice what
    // is allowed.
    std::istringstream in(text);
    json_document doc;
    EXPECT_EQ(error_of([&] { parse_json(in, doc, 1 << 17); }), "document larger than 131072 bytes");
    EXPECT_LT(in.tellg(), static_cast<std::streamoff>(text.size()));
    // The cap is inclusive: a text of exactly that many bytes is read, and one byte less of room
    // refuses it.
    EXPECT_NO_THROW(parse_json(text, doc, text.size()));
    EXPECT_ANY_THROW(parse_json(text, doc, text.size() - 1));
}

TEST(load_document_record, each_pass_starts_where_the_dispatcher_was_entered)
{
    // A prefix before the position is not part of the document.
    std::istringstream in(R"(garbage{"version": "10.1.0"})");
    // "garbage" is seven characters long, so reading starts at the brace. A pass that went back to
    // 0 instead would meet the prefix and fail.
    in.seekg(7);
    EXPECT_EQ(load_document_record(in).version, (version{10, 1, 0}));
}

TEST(load_document_record, stream_is_back_at_the_start_for_old_layouts)
{
    // The reader of old layouts gets the stream at the document's start.
    std::istringstream in(R"(  {"version": "5.0.0"})");
    EXPECT_EQ(load_document_record(in).version, (version{5, 0, 0}));
    // The position is 0 and not 2: the leading blanks count as part of what is handed on.
    EXPECT_EQ(in.tellg(), 0);
    EXPECT_TRUE(in.good());
}

class load_document_record_files : public test::temp_dir_test
{
};

TEST_F(load_document_record_files, a_hard_read_error_throws_and_leaves_the_stream_usable)
{
    // A folder opened as a file: each read fails in the stream's buffer.
    std::ifstream in(tmp.path());
    ASSERT_TRUE(in.is_open());
    EXPECT_THROW(load_document_record(in), std::ios_base::failure);
    // The stream came in with the empty default mask, so it is the load that put badbit there, and
    // the bit stays in the mask after the exception.
    EXPECT_EQ(in.exceptions(), std::ios::badbit);

    // The guard puts back a failed stream without throwing, also when the
    // mask it restores covers the state the look left behind.
    std::ifstream again(tmp.path());
    again.exceptions(std::ios::badbit);
    {
        istream_restore_guard guard(again);
        // With the mask empty the failed read just sets badbit, so the block ends normally and the
        // guard has a bad stream to put right.
        again.exceptions(std::ios::goodbit);
        char c;
        again.read(&c, 1);
        EXPECT_TRUE(again.bad());
    }
    EXPECT_FALSE(again.bad());
}

TEST(load_legacy_document, refuses_majors_outside_1_to_6_without_touching_the_stream)
{
    // 7 is the first major above the range this reader takes, 0 and -1 lie below it.
    for (int major : {0, 7, -1}) {
        std::istringstream in("{}");
        EXPECT_EQ(error_of([&] { load_legacy_document(in, major); }), "invalid document version");
        EXPECT_EQ(in.tellg(), 0);
    }
}

} // namespace

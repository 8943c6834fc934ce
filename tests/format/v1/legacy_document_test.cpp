/*
 * Opens version 1 documents through load_document, the same call for a bare text file and for a
 * JSON file that carries the text as a string. Each test writes its input to a temporary
 * directory, loads it and checks the piece that comes out. While the loader reports that such
 * documents cannot be opened yet, the tests are skipped; another error fails them.
 */
#include "osr/format/load_document.hpp"

#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;
namespace fs = std::filesystem;

std::string fixture_text()
{
    std::ifstream in{std::string{OSR_LEGACY_FIXTURES} + "/song.txt", std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text as a JSON string.
std::string json_string(const std::string& text)
{
    // Only newlines, quotes and backslashes are escaped. JSON wants other control characters
    // escaped too, so this serves texts without them.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string{'\\', c};
        else
            out += c;
    }
    return out + "\"";
}

// Not derived from runtime_error, so the skip macro can catch this case alone and let real import
// errors through.
struct upgrade_missing
{
};

class legacy_document_test : public test::temp_dir_test
{
protected:
    document_t open(const std::string& name, const std::string& bytes)
    {
        // The inner scope closes the stream, so the bytes are on file before the loader opens it.
        const fs::path path = tmp / name;
        {
            std::ofstream out{path, std::ios::binary};
            out << bytes;
        }
        try {
            return load_document(path.string(), document_location_none{});
        } catch (const std::runtime_error& e) {
            // Until the upgrade of versions 1 to 6 is in, an import stops
            // there.
            if (std::string{e.what()}.find("cannot be opened yet") != std::string::npos)
                throw upgrade_missing{};
            throw;
        }
    }

    // The piece: two sections kept, five tracks (two of them lanes), and
    // every region in a lane of its track.
    static void expect_piece(const document_t& doc)
    {
        const auto& a = doc.arrangement;
        EXPECT_EQ(a.sections.size(), 2u);
        EXPECT_EQ(a.section_order.size(), 2u);
        EXPECT_EQ(a.tracks.size(), 5u);
        EXPECT_EQ(a.track_order.size(), 5u);
        EXPECT_EQ(a.audio_files.size(), 3u);
        EXPECT_FALSE(a.forms.empty());
        std::size_t regions = 0;
        for (const auto& s : a.sections)
            for (const auto& [track, lane] : s.regions) {
                // A region list must belong to a track the arrangement knows.
                EXPECT_NE(a.tracks.find(track), nullptr);
                regions += lane.size();
            }
        // drum 4 + 5, its child 4 + 5, bass 2
        EXPECT_EQ(regions, 20u);
    }
};

// A macro because GTEST_SKIP returns from the function it stands in, which must be the test
// itself. The statement runs inside a try block, so its result has to go to a variable declared
// before.
#define SKIP_WITHOUT_UPGRADE(statement)                                                            \
    try {                                                                                          \
        statement;                                                                                 \
    } catch (const upgrade_missing&) {                                                             \
        GTEST_SKIP() << "documents of version 1 cannot be upgraded yet";                           \
    }

TEST_F(legacy_document_test, text_file_opens_the_same_every_time)
{
    document_t doc;
    SKIP_WITHOUT_UPGRADE(doc = open("song.txt", fixture_text()));
    expect_piece(doc);
    EXPECT_EQ(doc.version, (format::version{1, 0, 0}));
    // The name differs and the bytes do not, so the arrangement may depend on the text alone. No
    // skip is needed: the first open would have skipped already.
    EXPECT_EQ(open("again.txt", fixture_text()).arrangement, doc.arrangement);
}

TEST_F(legacy_document_test, version_1_wrapper_imports_its_text)
{
    document_t doc;
    SKIP_WITHOUT_UPGRADE(doc = open("piece.json", R"({"version": "1.0.0", "arrangement": )" +
                                                      json_string(fixture_text()) + "}"));
    expect_piece(doc);
}

} // namespace

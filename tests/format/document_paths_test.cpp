/*
 * Checks how the audio file paths of a document are made absolute against the place it was opened
 * from, and made relative again for saving. The tests build documents whose path map is filled
 * under ids counted up from '1', change them in place with absolutize_paths or
 * relativize_file_paths, and then compare the entry, the log or the error text. The place is a
 * variant of none, url, file, bundle file or bundle url. The file cases need a folder that exists
 * on disk, which the temporary directory supplies.
 */
#include "osr/format/document_paths.hpp"

#include "support.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;
namespace fs = std::filesystem;

// Gives the first path the id made from '1', the second the one from '2' and so on, so path_of can
// look an entry up by the same character. An empty list leaves the map empty.
document_t with_paths(std::initializer_list<std::string> paths)
{
    document_t d;
    char c = '1';
    for (const auto& p : paths) {
        // The map is persistent: set returns a changed copy, so without the assignment the entry
        // would be lost.
        d.arrangement.audio_files =
            d.arrangement.audio_files.set(util::parse_uuid<audio_file_tag>(test::id_text(c++)), p);
    }
    return d;
}

std::string path_of(const document_t& d, char c)
{
    return d.arrangement.audio_files.at(util::parse_uuid<audio_file_tag>(test::id_text(c)));
}

class document_paths : public test::temp_dir_test
{
};

TEST_F(document_paths, absolutize_by_location)
{
    const std::string b = (tmp / "song.osrmelvador").string();
    struct case_t
    {
        document_location location;
        std::string stored;
        std::string expected;
    };
    const case_t cases[] = {
        {document_location_none{}, "audio/x.wav", "audio/x.wav"},
        {document_location_url{"http://h/dir/doc.json"}, "x.wav", "http://h/dir/x.wav"},
        {document_location_url{"http://h/dir//"}, "x.wav", "http://h/dir/x.wav"},
        {document_location_url{"http://h"}, "x.wav", "http://h/x.wav"},
        {document_location_url{"http://h/d/doc"}, "/abs.wav", "http://h/d//abs.wav"},
        {document_location_file{tmp / "doc.json"}, "audio/x.wav", (tmp / "audio/x.wav").string()},
        {document_location_file{tmp / "doc.json"}, "../x.wav",
         (tmp.path().parent_path() / "x.wav").string()},
        {document_location_file{tmp / "doc.json"}, "/abs/x.wav", "/abs/x.wav"},
        {document_location_file{tmp / "doc.json"}, "bundle:b.zip:in/x.wav",
         "bundle:" + (tmp / "b.zip").string() + ":in/x.wav"},
        {document_location_file{tmp / "doc.json"}, "bundle:/b.zip:x.wav", "bundle:/b.zip:x.wav"},
        {document_location_bundle_file{b}, "audio/x.wav", "bundle:" + b + ":audio/x.wav"},
        {document_location_bundle_file{b}, "/abs/x.wav", "bundle:" + b + ":/abs/x.wav"},
        {document_location_bundle_url{"http://h/b.zip"}, "x.wav", "bundle:http://h/b.zip:x.wav"},
        {document_location_bundle_url{""}, "x.wav", "x.wav"},
    };
    for (const auto& c : cases) {
        auto d = with_paths({c.stored});
        absolutize_paths(d, c.location);
        EXPECT_EQ(path_of(d, '1'), c.expected) << c.stored << " at index " << c.location.index();
    }
}

TEST_F(document_paths, paths_of_the_wrong_kind_are_logged_and_kept)
{
    test::log_capture log;
    // The plain path yields the first warning below. The bundle path yields the other two, one for
    // its entry /in.wav and one for its archive /b.zip.
    auto d = with_paths({"/abs/x.wav", "bundle:/b.zip:/in.wav"});
    absolutize_paths(d, document_location_file{tmp / "doc.json"});
    EXPECT_TRUE(log.contains("warning non relative path: /abs/x.wav"));
    EXPECT_TRUE(log.contains("warning non relative audio path: /in.wav"));
    EXPECT_TRUE(log.contains("warning non relative bundle path: /b.zip"));
}

TEST_F(document_paths, unusable_locations)
{
    // The first and last locations are relative. The middle one is absolute, but its folder
    // "missing" is never created.
    const std::pair<document_location, std::string> cases[] = {
        {document_location_file{"doc.json"}, "can only absolutize to absolute path"},
        {document_location_file{tmp / "missing" / "doc.json"}, "can only absolutize to directory"},
        {document_location_bundle_file{"b.zip"}, "can only absolutize to absolute path"},
    };
    for (const auto& [location, message] : cases) {
        auto d = with_paths({}); // checked whatever the map holds
        EXPECT_EQ(test::error_of([&] { absolutize_paths(d, location); }), message);
    }
    EXPECT_EQ(test::error_of([] { combine_paths("rel", "x"); }),
              "can only combine an absolute with a relative path (1)");
    EXPECT_EQ(test::error_of([] { combine_paths("/abs", "/x"); }),
              "can only combine an absolute with a relative path (2)");
    // The .. and . steps are folded away: /a/b/../c/./d.wav becomes /a/c/d.wav.
    EXPECT_EQ(combine_paths("/a/b", "../c/./d.wav"), fs::path("/a/c/d.wav"));
}

TEST_F(document_paths, relativize_by_location)
{
    // The document's own folder must exist or relativize_file_paths throws, as the last failing
    // case shows. The folder c of the second case is not created and need not be.
    fs::create_directories(tmp / "a");
    const document_location here = document_location_file{tmp / "a" / "doc.json"};
    const std::pair<std::string, std::string> cases[] = {
        {(tmp / "a" / "audio" / "x.wav").string(), "audio/x.wav"},
        {(tmp / "c" / "x.wav").string(), "../c/x.wav"},
        {"bundle:" + (tmp / "a" / "song.zip").string() + ":in/x.wav", "bundle:song.zip:in/x.wav"},
        {"relative.wav", "relative.wav"},
        {"bundle:b.zip:x.wav", "bundle:b.zip:x.wav"},
    };
    test::log_capture log;
    for (const auto& [model_path, stored] : cases) {
        auto d = with_paths({model_path});
        relativize_file_paths(d, here);
        EXPECT_EQ(path_of(d, '1'), stored) << model_path;
        // Read back from the same place, the path is what it was.
        if (fs::path(model_path).has_root_directory()) {
            absolutize_paths(d, here);
            EXPECT_EQ(path_of(d, '1'), model_path);
        }
    }
    EXPECT_TRUE(log.contains("warning non absolute path: relative.wav"));
    EXPECT_TRUE(log.contains("warning non absolute bundle path: b.zip"));

    auto none = with_paths({"/abs/x.wav"});
    relativize_file_paths(none, document_location_none{});
    EXPECT_EQ(path_of(none, '1'), "/abs/x.wav");

    const std::pair<document_location, std::string> failing[] = {
        {document_location_url{"http://h/x"}, "relativize_file_paths: not implemented!"},
        {document_location_bundle_file{tmp / "b.zip"}, "relativize_file_paths: not implemented!"},
        {document_location_bundle_url{"http://h/b"}, "relativize_file_paths: not implemented!"},
        {document_location_file{"doc.json"}, "can only relativize to absolute path"},
        {document_location_file{tmp / "missing" / "doc.json"},
         "can only relativize to directory: the folder " + (tmp / "missing").string() +
             " does not exist"},
    };
    for (const auto& [location, message] : failing) {
        // The map is empty, so the error must come from checking the location and not from
        // converting an entry.
        auto d = with_paths({});
        EXPECT_EQ(test::error_of([&] { relativize_file_paths(d, location); }), message);
    }
}

} // namespace

/*
 * Checks the string rules for paths that point inside an archive: telling such a path apart,
 * splitting it into archive and entry, joining the two again, and refusing entry names that could
 * escape their folder. Splitting and joining are tested as inverses, and both forms of the name
 * check run over the same lists.
 */
#include "osr/model/documents/bundle_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace {

using namespace osr::model;
using namespace std::string_literals;

TEST(bundle_paths, is_bundle_path_format_tests_the_prefix_at_the_start)
{
    EXPECT_TRUE(is_bundle_path_format("bundle:/a/b.osrmelvador:x.wav"));
    EXPECT_TRUE(is_bundle_path_format("bundle:"));
    EXPECT_FALSE(is_bundle_path_format("bundl"));
    EXPECT_FALSE(is_bundle_path_format(""));
    EXPECT_FALSE(is_bundle_path_format("/tmp/bundle:x"));
}

TEST(bundle_paths, extract_splits_at_the_first_separator_after_the_prefix)
{
    struct row
    {
        std::string path, bundle, entry;
    };
    // The first colon after the prefix ends the archive part, so an entry may contain colons but
    // an archive path may not: "/a:b/c.zip" is cut to "/a". The prefix is also found mid-string,
    // where it is dropped and the text before it kept: "/tmp/" plus "a.zip".
    const row rows[] = {
        {"bundle:/a/b.osrmelvador:audio/x.wav", "/a/b.osrmelvador", "audio/x.wav"},
        {"bundle:/a/b.zip:c:d.wav", "/a/b.zip", "c:d.wav"},
        {"bundle:/a:b/c.zip:x.wav", "/a", "b/c.zip:x.wav"},
        {"/tmp/bundle:a.zip:e.wav", "/tmp/a.zip", "e.wav"},
        {"bundle::e.wav", "", "e.wav"},
        {"/home/u/x.wav", "", "/home/u/x.wav"},
        // No separator: the rest is the archive and the entry is empty.
        {"bundle:abc", "abc", ""},
        {"bundle:", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(extract_bundle_audio_path(r.path), std::pair(r.bundle, r.entry));
    }
    EXPECT_EQ(extract_bundle_audio_path("x.wav"),
              std::pair(""s, (std::filesystem::current_path() / "x.wav").string()));
}

TEST(bundle_paths, make_bundled_path_joins_and_round_trips)
{
    EXPECT_EQ(make_bundled_path("/a/b.osrmelvador", "x.wav"), "bundle:/a/b.osrmelvador:x.wav");
    EXPECT_EQ(make_bundled_path("", "x.wav"), "x.wav");
    EXPECT_EQ(make_bundled_path("/a/b.zip", ""), "bundle:/a/b.zip:");
    for (const auto& entry : {"x.wav"s, "audio/x.wav"s, "c:d.wav"s, ""s}) {
        EXPECT_EQ(extract_bundle_audio_path(make_bundled_path("/a/b.zip", entry)),
                  std::pair("/a/b.zip"s, entry));
    }
}

TEST(bundle_paths, entry_names_that_leave_their_folder_are_refused)
{
    for (const auto& name : {"x.wav"s, "audio/x.wav"s, "a/b/c.flac"s, "..x.wav"s, "x..wav"s}) {
        EXPECT_TRUE(is_safe_bundle_entry_name(name)) << name;
        EXPECT_NO_THROW(check_bundle_entry_name(name));
    }
    // The s suffix matters for "a\0b.wav": as a plain C string it would end at the null and be
    // tested as the harmless "a".
    for (const auto& name : {""s, "../../x"s, "a/../../x"s, "a/.."s, ".."s, "/etc/x"s, "a\\b.wav"s,
                             "..\\x.wav"s, "a\0b.wav"s, "a//b.wav"s, "./x.wav"s, "audio/"s}) {
        EXPECT_FALSE(is_safe_bundle_entry_name(name)) << name;
        EXPECT_THROW(check_bundle_entry_name(name), std::runtime_error);
    }
}

} // namespace

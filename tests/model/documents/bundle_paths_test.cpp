#include "osr/model/documents/bundle_paths.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using namespace osr::model;

TEST(bundle_paths, test_split_and_build)
{
    EXPECT_TRUE(is_bundle_path_format("bundle:/a/b.osrmelvador:x.wav"));
    EXPECT_TRUE(is_bundle_path_format("bundle:"));
    for (const char* s : {"bundl", "", "/tmp/bundle:x"}) {
        EXPECT_FALSE(is_bundle_path_format(s)) << s;
    }

    using split = std::pair<std::string, std::string>;
    const std::pair<const char*, split> cases[] = {
        {"bundle:/a/b.osrmelvador:audio/x.wav", {"/a/b.osrmelvador", "audio/x.wav"}},
        {"bundle:/a/b.zip:c:d.wav", {"/a/b.zip", "c:d.wav"}},
        {"bundle:/a:b/c.zip:x.wav", {"/a", "b/c.zip:x.wav"}},
        {"/home/u/x.wav", {"", "/home/u/x.wav"}},
        {"/tmp/bundle:a.zip:e.wav", {"/tmp/a.zip", "e.wav"}},
        {"bundle::e.wav", {"", "e.wav"}},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(extract_bundle_audio_path(path), expected) << path;
    }
    EXPECT_EQ(extract_bundle_audio_path("x.wav").second,
              (std::filesystem::current_path() / "x.wav").string());

    EXPECT_EQ(make_bundled_path("/a/b.osrmelvador", "x.wav"), "bundle:/a/b.osrmelvador:x.wav");
    EXPECT_EQ(make_bundled_path("", "x.wav"), "x.wav");
    EXPECT_EQ(make_bundled_path("/a/b.zip", ""), "bundle:/a/b.zip:");
    EXPECT_EQ(extract_bundle_audio_path(make_bundled_path("/a/b.zip", "d/e:f.wav")),
              (split{"/a/b.zip", "d/e:f.wav"}));
}

} // namespace

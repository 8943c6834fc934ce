/*
 * Checks the SHA-256 helper against known digests, and the texts built into the program for their
 * form rather than their exact value, which changes with the commit.
 */
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "osr/util/build_info.hpp"
#include "osr/util/digest.hpp"

namespace {

TEST(digest, sha256_known_values)
{
    // A million bytes fill exactly 15625 blocks of 64, so the last case also covers padding that
    // takes a block of its own.
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [data, expected] : cases) {
        EXPECT_EQ(osr::util::sha256_digest(data), expected) << data.size();
    }
    // Every byte counts, an embedded NUL included.
    EXPECT_NE(osr::util::sha256_digest(std::string("a\0b", 3)), osr::util::sha256_digest("a"));
}

TEST(build_info, texts_have_their_forms)
{
    const std::string commit = osr::git_commit_hash();
    EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{40}"))) << commit;
    const std::string version = osr::git_display_version();
    // regex_match must cover the whole text, so anything after the seven hex digits fails.
    EXPECT_TRUE(std::regex_match(version, std::regex("v[0-9]+\\.[0-9]+_[0-9a-f]{7}"))) << version;
    // Both texts must name the same commit: the version ends in the hash's first seven digits.
    EXPECT_EQ(version.substr(version.size() - 7), commit.substr(0, 7));
    const std::string site = osr::ostrel_melvador_site();
    EXPECT_FALSE(site.empty());
    // The site is a bare host, with neither scheme nor path.
    EXPECT_EQ(site.find("://"), std::string::npos);
    EXPECT_EQ(site.find('/'), std::string::npos);
    const std::string license = osr::melvador_license_text();
    EXPECT_GT(license.size(), 100u);
    EXPECT_EQ(std::strlen(osr::melvador_license_text()), license.size());
    EXPECT_EQ(osr::util::sha256_digest(license).size(), 64u);
}

} // namespace

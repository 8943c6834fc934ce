/*
 * Tests loading a document together with the audio files it refers to. The fixture writes short
 * audio files and a document into a temporary folder, and the tests load that document and compare
 * the document, the decoded cache, the list of failures and the captured log. A broken audio file
 * costs only its own cache entry, while an unreadable document makes the whole load throw. The
 * last test builds a cache by hand to check how the common sample rate is chosen.
 */
#include "osr/model/documents/document_audio.hpp"

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

audio_file_id aid(std::uint64_t n)
{
    return {n, 0};
}

class document_audio : public osr::test::temp_dir_test
{
protected:
    std::string wav(const std::string& name, int rate)
    {
        const auto path = (tmp / name).string();
        osr::test::write_audio_file(path, osr::test::make_sine(440, 0.02, rate, 1));
        return path;
    }

    // Paths are stored as given without checking that they exist, which lets tests refer to
    // missing files. The document goes to the same song.osr each time, so a second call within one
    // test replaces the first document.
    std::string save(const std::vector<std::pair<std::uint64_t, std::string>>& files)
    {
        document_t d;
        // set returns a new map and leaves the old one unchanged, so the result has to be assigned
        // back.
        for (const auto& [n, path] : files)
            d.arrangement.audio_files = d.arrangement.audio_files.set(aid(n), path);
        const auto path = (tmp / "song.osr").string();
        (void)save_document(path, d, {}, document_location_none{});
        return path;
    }
};

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(document_audio, a_document_without_audio_gives_an_empty_cache)
{
    auto [doc, cache] = load_document_and_audio(save({}));
    EXPECT_TRUE(cache.entries.empty());
    // With no decoded audio to take a rate from, the result falls back to 44100.
    EXPECT_EQ(most_common_sample_rate(cache), 44100);
}

TEST_F(document_audio, every_file_is_decoded_and_the_most_common_rate_wins)
{
    osr::test::log_capture log;
    const auto a = wav("a.wav", 48000);
    const auto b = wav("b.wav", 48000);
    const auto c = wav("c.wav", 44100);
    const auto missing = (tmp / "missing.wav").string();
    // Two files at 48000 outvote one at 44100. The missing fourth file stays in the document,
    // giving 4 entries there against 3 in the cache.
    const auto path = save({{1, a}, {2, b}, {3, c}, {4, missing}});
    auto [doc, cache] = load_document_and_audio(path);
    EXPECT_EQ(doc.arrangement.audio_files.size(), 4u);
    EXPECT_EQ(cache.entries.size(), 3u);
    // ASSERT stops the test here on null, because the next check dereferences the pointer.
    ASSERT_NE(find_audio(cache, aid(3)), nullptr);
    EXPECT_EQ(find_audio(cache, aid(3))->sample_rate(), 44100);
    EXPECT_EQ(cache.entries.at(aid(1)).path, a);
    EXPECT_FALSE(cache.entries.count(aid(4)));
    EXPECT_EQ(most_common_sample_rate(cache), 48000);
    // The warning names the file that failed, not the document.
    EXPECT_EQ(count(log.text(), "warning error while loading audio (" + missing + "): "), 1u);
    EXPECT_EQ(count(log.text(), "warning error while loading audio (" + path), 0u);
}

TEST_F(document_audio, all_files_failing_still_returns)
{
    osr::test::log_capture log;
    osr::test::write_bytes(tmp / "junk.wav", "not audio");
    // Covers two ways to fail: x.wav does not exist, while junk.wav exists but cannot be decoded.
    // The total of 2 warnings, with one per name, rules out extra or repeated ones.
    const auto path = save({{1, (tmp / "x.wav").string()}, {2, (tmp / "junk.wav").string()}});
    auto [doc, cache] = load_document_and_audio(path);
    EXPECT_TRUE(cache.entries.empty());
    EXPECT_EQ(count(log.text(), "warning error while loading audio"), 2u);
    for (const auto& name : {"x.wav", "junk.wav"})
        EXPECT_EQ(count(log.text(),
                        "warning error while loading audio (" + (tmp / name).string() + "): "),
                  1u)
            << name;
}

// The caller learns which files are missing from the cache, and why; the
// pair's members still read as before.
TEST_F(document_audio, files_that_fail_are_listed_with_their_reason)
{
    osr::test::log_capture log;
    osr::test::write_bytes(tmp / "junk.wav", "not audio");
    const auto good = wav("good.wav", 48000);
    const auto junk = (tmp / "junk.wav").string();
    const auto missing = (tmp / "missing.wav").string();
    const auto path = save({{1, missing}, {2, good}, {3, junk}});
    const document_and_audio loaded = load_document_and_audio(path);
    EXPECT_EQ(loaded.second.entries.size(), 1u);
    EXPECT_EQ(loaded.first.arrangement.audio_files.size(), 3u);
    ASSERT_EQ(loaded.failures.size(), 2u);
    // Id 3 is expected before id 1, which is neither ascending nor the order of insertion. A
    // change in the order the loader reports failures breaks these indexed checks even if both are
    // still listed.
    EXPECT_EQ(loaded.failures[0].id, aid(3));
    EXPECT_EQ(loaded.failures[0].path, junk);
    EXPECT_EQ(loaded.failures[1].id, aid(1));
    EXPECT_EQ(loaded.failures[1].path, missing);
    for (const auto& f : loaded.failures) {
        EXPECT_FALSE(f.error.empty()) << f.path;
        EXPECT_TRUE(log.contains(f.error)) << f.error;
    }
    // Code that expects a plain pair must keep working although the result also carries failures,
    // and unpacking it into two names must still compile.
    const std::pair<document_t, audio_cache>& pair = loaded;
    EXPECT_EQ(pair.second, loaded.second);
    auto [doc, cache] = load_document_and_audio(save({{2, good}}));
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_TRUE(load_document_and_audio(save({{2, good}})).failures.empty());
}

TEST_F(document_audio, a_relative_path_is_made_absolute)
{
    const auto path = save({{1, wav("a.wav", 22050)}});
    const auto old = fs::current_path();
    // Only the document path is relative here; the audio path inside it was built from the
    // temporary folder. The working directory is shared by the whole process, so it is put back
    // before the check runs.
    fs::current_path(tmp.path());
    auto [doc, cache] = load_document_and_audio("song.osr");
    fs::current_path(old);
    EXPECT_EQ(most_common_sample_rate(cache), 22050);
}

TEST_F(document_audio, a_document_that_cannot_be_read_throws)
{
    EXPECT_THROW(load_document_and_audio((tmp / "nothing.osr").string()), std::exception);
    EXPECT_THROW(load_document_and_audio(""), std::exception);
}

// A bundle whose document names an entry climbing out of the archive: that
// file alone is refused, the document and the other file load.
TEST_F(document_audio, an_unsafe_bundle_entry_fails_alone)
{
    osr::test::log_capture log;
    document_t d;
    d.arrangement.audio_files =
        d.arrangement.audio_files.set(aid(1), "audio/a.wav").set(aid(2), "../../a.wav");
    const auto bundle = (tmp / "song.osrmelvador").string();
    auto archive = osr::util::zip_archive::open(bundle, ZIP_CREATE | ZIP_TRUNCATE);
    // Both entries get the same valid audio bytes, so the second one can fail only because of its
    // name.
    const auto bytes = osr::test::read_bytes(wav("a.wav", 32000));
    archive.add_bytes("audio/a.wav", bytes);
    archive.add_bytes("../../a.wav", bytes);
    archive.add_bytes(bundle_document_entry, save_document_content(d));
    // libzip writes the archive out on close, so this has to come before the load.
    archive.close();

    auto [doc, cache] = load_document_and_audio(bundle);
    EXPECT_EQ(cache.entries.size(), 1u);
    ASSERT_NE(find_audio(cache, aid(1)), nullptr);
    EXPECT_TRUE(log.contains("unsafe entry name in bundle: ../../a.wav"));
}

TEST(most_common_sample_rate, counts_decoded_buffers_only)
{
    // An empty recording buffer, an error and a pending load give no rate, so the fallback of
    // 44100 applies. One decoded buffer at 96000 then wins on its own, which shows that the other
    // three entries do not count as votes for 44100.
    audio_cache cache;
    cache.entries = cache.entries.set(aid(1), {"/r.wav", osr::audio::recording_stereo_buffer{}})
                        .set(aid(2), {"/e.wav", audio_data_error{"bad"}})
                        .set(aid(3), {"/l.wav", audio_data_loading{}});
    EXPECT_EQ(most_common_sample_rate(cache), 44100);
    cache.entries =
        cache.entries.set(aid(4), {"/a.wav", osr::audio::make_mono_buffer({0.f}, 96000)});
    EXPECT_EQ(most_common_sample_rate(cache), 96000);
}

} // namespace

// The header reads that count a file's frames and find where it is cut
// short, over streams built by hand: shapes libsndfile's writers do not
// make (granule positions that do not start at 0, every Opus input rate,
// Vorbis blocks of each size) and sizes at the edges of the reads' fixed
// buffers.

#include "osr/audio/audio_file.hpp"
#include "tests/support/coded_streams.hpp"
#include "tests/support/header_reads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace osr::audio;
using osr::test::coded_stream;
using osr::test::count_of;
using osr::test::cut_of;
using osr::test::sndfile_count;

// The count a stream's shape says, or nothing where it says none.
void expect_count(const coded_stream& s)
{
    SCOPED_TRACE(s.name);
    const auto count = count_of(s.bytes);
    if (!s.frames) {
        EXPECT_FALSE(count) << count->frames;
        return;
    }
    ASSERT_TRUE(count);
    EXPECT_EQ(count->frames, *s.frames);
    EXPECT_EQ(count->channels, s.channels);
}

// libsndfile's count of the stream is the one its shape says.
void expect_sndfiles(const coded_stream& s)
{
    SCOPED_TRACE(s.name);
    const auto theirs = sndfile_count(s.bytes);
    ASSERT_TRUE(theirs.count);
    EXPECT_EQ(theirs.count->frames, *s.frames);
    EXPECT_EQ(theirs.count->channels, s.channels);
}

TEST(header_count, opus_streams_count_as_libsndfile_does_at_every_input_rate)
{
    for (const int channels : {1, 2})
        for (const std::uint16_t preskip : {0, 312, 3840})
            for (const std::uint32_t rate :
                 {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 44100u, 48000u, 96000u})
                for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{336005}}) {
                    osr::test::opus_shape s;
                    s.channels = channels;
                    s.preskip = preskip;
                    s.input_rate = rate;
                    s.start = start;
                    const auto stream = osr::test::opus_stream(
                        "opus of " + std::to_string(channels) + " at " + std::to_string(rate) +
                            ", skipping " + std::to_string(preskip) + " from " +
                            std::to_string(start),
                        s);
                    expect_count(stream);
                    expect_sndfiles(stream);
                }
}

// A stream of one page begins at 0: one whose granule position says more
// samples than the page holds has no count, for libsndfile too.
TEST(header_count, an_opus_stream_of_one_page_begins_at_0)
{
    osr::test::opus_shape s;
    s.pages = {30};
    const auto from_0 = osr::test::opus_stream("one page", s);
    EXPECT_EQ(*from_0.frames, 30 * 960 - 312u);
    expect_count(from_0);
    expect_sndfiles(from_0);
    s.start = 48000;
    const auto later = osr::test::opus_stream("one page from a later position", s);
    EXPECT_FALSE(later.frames);
    expect_count(later);
    EXPECT_FALSE(sndfile_count(later.bytes).count);
}

TEST(header_count, vorbis_streams_count_what_their_blocks_lap)
{
    struct shape
    {
        const char* name;
        std::vector<bool> long_modes;
        std::uint64_t start;
        std::vector<std::vector<unsigned>> pages;
    };
    const shape shapes[] = {
        {"short blocks", {false}, 0, {{0, 0, 0}, {0, 0}}},
        {"long blocks", {true}, 0, {{0, 0, 0}, {0, 0}}},
        {"both", {false, true}, 0, {{0, 1, 1, 0, 1}, {0, 0, 1}}},
        {"from a later position", {false, true}, 1'000'003, {{1, 0, 1}, {1, 1}}},
        {"one packet on the first page", {true, false, true}, 4096, {{2}, {0, 1, 2, 2}}},
        {"one page", {false, true}, 0, {{0, 1, 1, 0}}},
        {"one page from a later position", {false, true}, 77, {{1, 1, 0, 0}}},
        {"three modes", {false, true, true}, 0, {{2, 1, 0}, {2, 2}}},
    };
    for (const auto& sh : shapes) {
        osr::test::vorbis_shape s;
        s.long_modes = sh.long_modes;
        s.start = sh.start;
        s.pages = sh.pages;
        expect_count(osr::test::vorbis_stream(sh.name, s));
    }
}

// Each stream at the edge of a buffer of the reads, and one past it, as
// the fuzzer starts from them too: the count its shape says or nothing,
// libsndfile's where it has one, every read within the file and a block;
// and no cut where it is whole.
TEST(header_count, streams_at_the_edges_of_the_reads_buffers_count_as_their_shapes_say)
{
    for (const auto& s : osr::test::buffer_edge_streams()) {
        expect_count(s);
        // Whole, except the frames cut short on purpose.
        const bool cut = s.name.rfind("mp3_cut", 0) == 0;
        EXPECT_EQ(cut_of(s.bytes).has_value(), cut) << s.name;
        // The Vorbis setup headers here are no codec's.
        if (s.frames && s.name.rfind("vorbis", 0) != 0 && s.name.rfind("mp3_cut", 0) != 0)
            expect_sndfiles(s);
    }
}

// Where pages that end no packet follow it, the last granule position is
// found in the file's last 64 KiB or not at all (libsndfile looks further
// back, in ever larger windows).
TEST(header_count, the_last_page_is_sought_in_the_files_last_64_kib)
{
    const auto at = osr::test::opus_last_granule_back(65536);
    const auto past = osr::test::opus_last_granule_back(65537);
    ASSERT_EQ(at.bytes.size() - at.page_offsets[at.page_offsets.size() - 2], 65536u);
    ASSERT_EQ(past.bytes.size() - past.page_offsets[past.page_offsets.size() - 2], 65537u);
    expect_count(at);
    expect_sndfiles(at);
    expect_count(past);
    const auto theirs = sndfile_count(past.bytes);
    ASSERT_TRUE(theirs.count);
    EXPECT_EQ(theirs.count->frames, *at.frames);
}

TEST(header_count, the_first_audio_page_is_read_across_the_first_block)
{
    std::size_t found = 0;
    for (std::size_t offset = 4096 - 40; offset <= 4096 + 1; ++offset) {
        const auto s = osr::test::opus_audio_at(offset);
        if (s.bytes.empty())
            continue;
        ++found;
        ASSERT_EQ(s.page_offsets[2], offset);
        expect_count(s);
    }
    EXPECT_GT(found, 35u);
}

// --- files cut short ---------------------------------------------------------

// An Ogg stream cut inside a page says where that page would end; cut where
// a page begins, that its last page is missing; whole, nothing.
TEST(file_cut, an_ogg_stream_says_where_the_page_it_ends_in_would_end)
{
    osr::test::opus_shape shape;
    shape.pages = {40, 60, 20};
    shape.payload = 3;
    const auto s = osr::test::opus_stream("opus", shape);
    EXPECT_FALSE(cut_of(s.bytes));
    for (std::size_t i = 1; i < s.page_offsets.size(); ++i) {
        const std::size_t begin = s.page_offsets[i];
        const std::size_t end =
            i + 1 < s.page_offsets.size() ? s.page_offsets[i + 1] : s.bytes.size();
        SCOPED_TRACE("page " + std::to_string(i));
        const auto at_start = cut_of(std::string_view{s.bytes}.substr(0, begin));
        ASSERT_TRUE(at_start);
        EXPECT_EQ(at_start->what, detail::file_cut::kind::before_last_page);
        EXPECT_EQ(at_start->held, begin);
        // Inside its capture pattern, its fixed header, its segment table
        // and its body.
        for (const std::size_t into :
             {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{26}, std::size_t{27},
              std::size_t{28}, end - begin - 1}) {
            const std::size_t size = begin + into;
            const auto cut = cut_of(std::string_view{s.bytes}.substr(0, size));
            ASSERT_TRUE(cut) << size;
            EXPECT_EQ(cut->what, detail::file_cut::kind::inside) << size;
            EXPECT_EQ(cut->held, size);
            // Before its segment table is read, the page counts its fixed
            // header only; before its body, its header and its segment
            // table, as far as it is there.
            const std::size_t segments = static_cast<unsigned char>(s.bytes[begin + 26]);
            const std::size_t counted = into < 27              ? begin + 27
                                        : into < 27 + segments ? begin + 27 + segments
                                                               : end;
            EXPECT_EQ(cut->counted, counted) << size;
        }
    }
}

// The first frame of an MP3 and its tag's count of the stream's bytes say
// how far a cut one falls short.
TEST(file_cut, an_mp3_says_how_many_bytes_its_tag_counts)
{
    const auto s = osr::test::mpeg_stream("mp3", 40);
    EXPECT_FALSE(cut_of(s.bytes));
    for (const std::size_t size : {std::size_t{4}, std::size_t{100}, std::size_t{384},
                                   std::size_t{385}, s.bytes.size() - 1}) {
        const auto cut = cut_of(std::string_view{s.bytes}.substr(0, size));
        ASSERT_TRUE(cut) << size;
        EXPECT_EQ(cut->what, detail::file_cut::kind::inside);
        EXPECT_EQ(cut->held, size);
        EXPECT_EQ(cut->counted, size < 384 ? 384u : s.bytes.size()) << size;
    }
    // After an ID3v2 tag, counted from the first frame.
    const auto tagged = osr::test::mpeg_stream("tagged", 40, 4096);
    EXPECT_FALSE(cut_of(tagged.bytes));
    const auto in_tag = cut_of(std::string_view{tagged.bytes}.substr(0, 1000));
    ASSERT_TRUE(in_tag);
    EXPECT_EQ(in_tag->counted, 4096u);
    const auto after_tag = cut_of(std::string_view{tagged.bytes}.substr(0, 4096));
    ASSERT_TRUE(after_tag);
    EXPECT_EQ(after_tag->what, detail::file_cut::kind::before_audio);
}

} // namespace

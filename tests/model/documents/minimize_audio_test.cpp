/*
 * Checks how minimize_audio cuts audio files down to the stretches that regions play and points
 * the regions at the pieces. A test adds files to the fixture, then one lane of regions, and
 * compares the returned arrangement and cache with the ones passed in. Each sample holds its frame
 * number, so the first sample of a piece tells where it was cut. All files run at 1000 frames per
 * second, so 2.0 s is frame 2000.
 */
#include "osr/model/documents/minimize_audio.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace osr::model;

audio_file_id aid(std::uint64_t n)
{
    return {n, 0};
}

// Shared by add_regions and regions_of, so both reach the same lane.
const uuid_for<section> section_id{1, 1};
const uuid_for<track> track_id{2, 2};

// Frame i of a channel holds the value i, so a piece shows which frames it took.
osr::audio::stereo_buffer counting(std::size_t frames, std::int32_t rate, bool mono = true)
{
    std::vector<float> values(frames);
    // Floats hold whole numbers exactly up to 2^24, far above the 10000 frames used here, so the
    // tests can compare samples with ==.
    std::iota(values.begin(), values.end(), 0.0f);
    // Takes its own copy of the values before they are negated below. In a stereo buffer frame
    // 2000 is thus 2000 on the left and -2000 on the right, which tells the channels apart.
    osr::audio::buffer left{osr::persist::array<float>(values.begin(), values.end()), rate};
    if (mono)
        return {left, left};
    for (auto& v : values)
        v = -v;
    return {left,
            osr::audio::buffer{osr::persist::array<float>(values.begin(), values.end()), rate}};
}

struct fixture
{
    arrangement arr;
    audio_cache cache;

    // Puts the file in the path map, the order and the cache under one id; the three have to agree
    // for a lookup by region to work.
    void add_file(std::uint64_t n, const std::string& path, osr::audio::stereo_buffer audio)
    {
        arr.audio_files = arr.audio_files.set(aid(n), path);
        arr.audio_file_order = arr.audio_file_order.push_back(aid(n));
        cache.entries = cache.entries.set(aid(n), {path, std::move(audio)});
    }

    // Regions of one lane, as (audio file, buffer_start, duration_raw).
    void add_regions(const std::vector<std::tuple<std::uint64_t, double, double>>& regions)
    {
        section s;
        s.id = section_id;
        lane l;
        // Incremented before use, so region ids run from 101 and differ within the lane.
        std::uint64_t n = 100;
        for (const auto& [file, start, duration] : regions) {
            region r;
            r.id = {++n, 0};
            r.audio_id = aid(file);
            r.buffer_start = start;
            r.duration_raw = duration;
            l = l.push_back(r);
        }
        s.regions = s.regions.set(track_id, l);
        arr.sections = arr.sections.insert(s);
        arr.section_order = arr.section_order.push_back(section_id);
    }

    static const lane& regions_of(const arrangement& a)
    {
        return a.sections.at(section_id).regions.at(track_id);
    }
};

TEST(minimize_audio, one_region_keeps_only_its_stretch)
{
    fixture f;
    f.add_file(1, "/p/drums.wav", counting(10000, 1000));
    // Plays 2 s to 5 s, which is frames 2000 to 5000.
    f.add_regions({{1, 2.0, 3.0}});
    // Has to exist before the call, or the line about the savings is not captured.
    osr::test::log_capture log;
    const auto [arr, cache] = minimize_audio(f.arr, f.cache);
    // The figure matches 3 s played out of 10 s. Counting the 3001 frames kept would give 69.99 %.
    EXPECT_TRUE(log.contains("audio file minimization savings: 70.00 %")) << log.text();
    ASSERT_EQ(arr.audio_files.size(), 1u);
    const auto& [piece, path] = *arr.audio_files.begin();
    EXPECT_EQ(path, "/p/drums_1.wav");
    EXPECT_EQ(arr.audio_file_order.size(), 1u);
    EXPECT_EQ(arr.audio_file_order[0], piece);
    const auto* audio = find_audio(cache, piece);
    ASSERT_NE(audio, nullptr);
    // Both end frames are kept: 5000 - 2000 + 1 = 3001.
    EXPECT_EQ(audio->frames().value, 3001);
    EXPECT_EQ(audio->left.samples[0], 2000.0f);
    EXPECT_TRUE(audio->is_mono());
    EXPECT_EQ(cache.entries.at(piece).path, "/p/drums_1.wav");
    const auto& r = fixture::regions_of(arr)[0];
    EXPECT_EQ(r.audio_id, piece);
    // Starts now count from the beginning of the piece: 2.0 s less the 2.0 s cut off in front.
    EXPECT_DOUBLE_EQ(r.buffer_start, 0.0);
    // The piece has a new id, and the generator moves on with it so that the id is not handed out
    // again.
    EXPECT_NE(arr.generator, f.arr.generator);
}

TEST(minimize_audio, overlapping_and_touching_regions_share_a_piece)
{
    const struct
    {
        std::vector<std::tuple<std::uint64_t, double, double>> regions;
        // Ends are inclusive, so stretches join when the next starts no later than one frame after
        // the last ends. Frame 2000 follows 1999 directly, but after 1998 it leaves frame 1999
        // unplayed, and the file is cut in two.
        std::size_t pieces;
    } cases[] = {
        {{{7, 1.0, 1.0}, {7, 2.0, 1.0}}, 1},       // [1000, 2000] and [2000, 3000] overlap
        {{{7, 1.0, 0.9995}, {7, 2.0, 0.9995}}, 1}, // [1000, 1999] and [2000, 2999] touch
        {{{7, 1.0, 0.9985}, {7, 2.0, 0.9995}}, 2}, // [1000, 1998] and [2000, 2999] do not
    };
    for (const auto& c : cases) {
        fixture f;
        f.add_file(7, "/p/name.wav", counting(10000, 1000, false));
        f.add_file(8, "/p/other.wav", counting(100, 1000));
        f.add_regions(c.regions);
        const auto [arr, cache] = minimize_audio(f.arr, f.cache);
        // other.wav is played by no region and dropped.
        EXPECT_EQ(arr.audio_files.size(), c.pieces) << std::get<2>(c.regions[0]);
        EXPECT_EQ(cache.entries.size(), c.pieces);
        ASSERT_EQ(arr.audio_file_order.size(), c.pieces);
        const auto& lane = fixture::regions_of(arr);
        if (c.pieces == 1) {
            EXPECT_EQ(lane[0].audio_id, lane[1].audio_id);
            // The shared piece starts at frame 1000, so the starts 1.0 and 2.0 become 0.0 and 1.0.
            EXPECT_NEAR(lane[0].buffer_start, 0.0, 1e-9);
            EXPECT_NEAR(lane[1].buffer_start, 1.0, 1e-9);
        } else {
            EXPECT_EQ(arr.audio_files.at(arr.audio_file_order[0]), "/p/name_1.wav");
            EXPECT_EQ(arr.audio_files.at(arr.audio_file_order[1]), "/p/name_2.wav");
            EXPECT_EQ(lane[0].audio_id, arr.audio_file_order[0]);
            EXPECT_EQ(lane[1].audio_id, arr.audio_file_order[1]);
            EXPECT_NEAR(lane[1].buffer_start, 0.0, 1e-9);
            const auto* second = find_audio(cache, arr.audio_file_order[1]);
            ASSERT_NE(second, nullptr);
            // Both channels must be cut at the same frame, or they would drift apart.
            EXPECT_EQ(second->left.samples[0], 2000.0f);
            EXPECT_EQ(second->right.samples[0], -2000.0f);
        }
    }
}

TEST(minimize_audio, a_file_played_whole_is_left_alone)
{
    fixture f;
    f.add_file(1, "/p/x.wav", counting(1000, 1000));
    // The inclusive end would be frame 1000, one past the last frame, 999. The file still counts
    // as played whole.
    f.add_regions({{1, 0.0, 1.0}});
    const auto [arr, cache] = minimize_audio(f.arr, f.cache);
    // Compares everything, so the file keeps its id and its name gets no number.
    EXPECT_EQ(arr, f.arr);
    EXPECT_EQ(cache, f.cache);
}

TEST(minimize_audio, pieces_of_a_bundle_file_stay_in_its_bundle_and_its_place)
{
    fixture f;
    f.add_file(1, "/p/first.wav", counting(1000, 1000));
    f.add_file(2, "bundle:/q/s.osrmelvador:audio/drums.wav", counting(10000, 1000));
    f.add_file(3, "/p/last.wav", counting(1000, 1000));
    // Files 1 and 3 are played whole and keep their ids. File 2 is played from 1 s to 2 s and from
    // 5 s to 6 s, so its two pieces take its one place between them, four files in all.
    f.add_regions({{1, 0.0, 1.0}, {2, 1.0, 1.0}, {2, 5.0, 1.0}, {3, 0.0, 1.0}});
    const auto [arr, cache] = minimize_audio(f.arr, f.cache);
    ASSERT_EQ(arr.audio_file_order.size(), 4u);
    EXPECT_EQ(arr.audio_file_order[0], aid(1));
    EXPECT_EQ(arr.audio_files.at(arr.audio_file_order[1]),
              "bundle:/q/s.osrmelvador:audio/drums_1.wav");
    EXPECT_EQ(arr.audio_files.at(arr.audio_file_order[2]),
              "bundle:/q/s.osrmelvador:audio/drums_2.wav");
    EXPECT_EQ(arr.audio_file_order[3], aid(3));
}

TEST(minimize_audio, every_region_points_at_a_piece_that_exists)
{
    // A region of no length where the other's stretch ends, and one of
    // negative length past every stretch.
    fixture f;
    f.add_file(1, "/p/x.wav", counting(10000, 1000));
    // In frames: 2000 to 5000, the single point 5000, 7000 to 7500, and a region that starts at
    // 9000 and ends before it.
    f.add_regions({{1, 2.0, 3.0}, {1, 5.0, 0.0}, {1, 7.0, 0.5}, {1, 9.0, -1.0}});
    const auto [arr, cache] = minimize_audio(f.arr, f.cache);
    // Even a region that plays nothing needs an id found in both the arrangement and the cache, or
    // it would refer to a file that is gone.
    for (const auto& r : fixture::regions_of(arr)) {
        EXPECT_NE(arr.audio_files.find(r.audio_id), nullptr) << r.buffer_start;
        EXPECT_NE(find_audio(cache, r.audio_id), nullptr) << r.buffer_start;
    }
    const auto& lane = fixture::regions_of(arr);
    // The empty region at 5 s belongs to the stretch ending there, not the next one.
    EXPECT_EQ(lane[1].audio_id, lane[0].audio_id);
    // 5.0 s less the 2.0 s where the shared piece starts.
    EXPECT_NEAR(lane[1].buffer_start, 3.0, 1e-9);
    EXPECT_NE(lane[2].audio_id, lane[0].audio_id);
}

TEST(minimize_audio, nothing_decoded_saves_nothing_without_dividing_by_zero)
{
    fixture f;
    f.arr.audio_files = f.arr.audio_files.set(aid(1), "/p/x.wav");
    f.arr.audio_file_order = f.arr.audio_file_order.push_back(aid(1));
    // Set by hand because add_file stores decoded audio. A file still loading has no frames to
    // count, so the total that the savings are a share of is zero.
    f.cache.entries = f.cache.entries.set(aid(1), {"/p/x.wav", audio_data_loading{1}});
    f.add_regions({{1, 1.0, 1.0}});
    osr::test::log_capture log;
    const auto [arr, cache] = minimize_audio(f.arr, f.cache);
    EXPECT_TRUE(log.contains("audio file minimization savings: 0.00 %")) << log.text();
    EXPECT_EQ(arr.audio_files, f.arr.audio_files);
    EXPECT_EQ(cache, f.cache);
}

} // namespace

// Recording: files and regions on a bare state.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/playback/recording_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"

namespace osr::playback {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Plays the drain's part by hand, with no engine, playhead or recorder. A test sets the tracks,
// feeds chunks that go straight to update_recordings, then reads the outcome from the state
// itself, from the captured actions and from the published regions.
struct bare_state : ::testing::Test
{
    // Declared before tmpdir, whose constructor takes its path. Members are destroyed in reverse
    // order, so the override also ends before the folder object does.
    test::temp_dir tmp;
    tmpdir_override tmpdir{tmp.path()};
    std::shared_ptr<captured_actions> actions = std::make_shared<captured_actions>();
    store::state<model::arrangement, store::automatic_tag> arrangement{model::arrangement{}};
    store::state<persist::set<util::uuid_for<model::track>>, store::automatic_tag> armed{
        persist::set<util::uuid_for<model::track>>{}};
    store::state<model::recording_settings, store::automatic_tag> rec{model::recording_settings{}};
    store::state<persist::array<model::recording_region>, store::transactional_tag> published{
        persist::array<model::recording_region>{}};
    std::shared_ptr<recording_processor_state> s =
        std::make_shared<recording_processor_state>(capturing_context(actions));

    void SetUp() override
    {
        s->arrangement = arrangement;
        s->armed_tracks = armed;
        s->recording_settings = rec;
        s->document_path = store::state<std::string, store::automatic_tag>{std::string{}};
        s->regions_writer = store::writer<persist::array<model::recording_region>>(published);
        // The fixed seed makes the engine give the same sequence in every run.
        s->random = util::random_engine{7};
        prepare(s, test_settings(2, 512, 48000));
        // Set after prepare, so the folder and the two empty channels are what the first chunk
        // finds. With two channels, inputs 0 and 1 exist and any higher one does not.
        s->recordings_dir = tmp.path();
        s->channels.assign(2, {});
    }
    // Replaces the arrangement and the armed set together: each given track is armed and takes its
    // place in the order given. A test that wants the two to differ sets armed again afterwards.
    void tracks(const std::vector<model::track>& ts)
    {
        model::arrangement a;
        persist::set<util::uuid_for<model::track>> set;
        for (const auto& t : ts) {
            a.tracks = a.tracks.insert(t);
            a.track_order = a.track_order.push_back(t.id);
            set = set.insert(t.id);
        }
        arrangement.set(a);
        armed.set(set);
    }
    // A chunk of n frames as the drain hands it on.
    void chunk(std::int64_t n, double start, bool continuous = true)
    {
        std::vector<float> z(static_cast<std::size_t>(n), 0.25f);
        for (auto& c : s->channels)
            c = c + persist::vector<float>(z.begin(), z.end());
        // The channels and silence grow by the same n before update_recordings runs, so they stay
        // equally long, as in a real take.
        s->silence = s->silence + persist::vector<float>(z.begin(), z.end());
        update_recordings(*s, continuous, n, start);
    }
    // Files are kept by input pair, not by track, so the track's file is found through the audio
    // id of its first region. This works only while the track has a region in track_regions;
    // otherwise the result is "?", which fails the comparison readably.
    std::string file_of(std::uint64_t track)
    {
        const auto pair = [&] {
            for (auto& [p, f] : s->recording_files)
                for (auto& [t, r] : s->track_regions)
                    if (t == tid(track) && !r.empty() && r[0].audio_id == f.audio_id)
                        return f.path;
            return std::string{"?"};
        }();
        return fs::path{pair}.filename().string();
    }
    persist::array<model::recording_region> open()
    {
        // The published regions are transactional, so what the state wrote is committed before it
        // is read.
        store::commit(published);
        return published.get();
    }
};

TEST_F(bare_state, tracks_on_one_pair_share_a_recording_named_after_them)
{
    tracks({named_track(1, "Guitar", {0, 1}), named_track(2, "Bass", {0, 1})});
    chunk(512, 2.0);
    EXPECT_EQ(s->recording_files.size(), 1u);
    EXPECT_EQ(file_of(1), "Guitar+Bass.wav");
    EXPECT_EQ(file_of(2), "Guitar+Bass.wav");
    EXPECT_EQ(s->track_regions[tid(1)][0].audio_id, s->track_regions[tid(2)][0].audio_id);
    EXPECT_EQ(actions->loaded().size(), 2u);
    EXPECT_EQ(actions->loaded()[0].data, actions->loaded()[1].data);
    // No frames and not continuous: this ends the open regions without adding audio, and both
    // tracks have theirs committed against the one shared file.
    update_recordings(*s, false, 0, 0.0);
    auto committed = actions->committed();
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_EQ(committed[0].path, committed[1].path);
    EXPECT_TRUE(open().empty());
    EXPECT_EQ(s->inputs_with_regions.size(), 1u);
}

// Input 5 is past the two channels, so the pair's key holds nullopt in its place. Comparing
// identities shows that the right side shares the silence vector itself and is not merely equal to
// it.
TEST_F(bare_state, an_input_past_the_channels_is_silence)
{
    tracks({named_track(1, "Vox", {0, 5})});
    chunk(512, 0.0);
    ASSERT_EQ(s->recording_files.count({0, std::nullopt}), 1u);
    EXPECT_EQ(file_of(1), "Vox.wav");
    const auto loaded = actions->loaded();
    auto& rb = std::get<audio::recording_stereo_buffer>(loaded[0].data);
    EXPECT_EQ(rb.right.samples.identity(), s->silence.identity());
}

TEST_F(bare_state, names_are_made_safe_and_counted)
{
    struct row
    {
        std::string name;
        std::vector<std::string> on_disk;
        std::string file;
    };
    // Slash and colon become underscores, and both "." and ".." become "__", while three dots and
    // the empty name pass unchanged. The counter starts at 2 and rises past names already on disk.
    const std::vector<row> rows{
        {"a/b:c", {}, "a_b_c.wav"},
        {".", {}, "__.wav"},
        {"..", {}, "__.wav"},
        {"...", {}, "....wav"},
        {"", {}, ".wav"},
        {"Vox", {"Vox.wav"}, "Vox_2.wav"},
        {"Vox", {"Vox.wav", "Vox_2.wav"}, "Vox_3.wav"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // A fresh take in a folder of its own.
        s->recordings_dir = tmp / std::to_string(i);
        fs::create_directory(s->recordings_dir);
        for (const auto& f : rows[i].on_disk)
            test::write_bytes(s->recordings_dir / f, "");
        // Every row uses the pair {0, 1}, so the entry of the row before must go for a new file to
        // be named.
        s->recording_files.clear();
        s->track_regions.clear();
        s->used_paths.clear();
        tracks({named_track(10 + i, rows[i].name, {0, 1})});
        chunk(512, 0.0);
        EXPECT_EQ(file_of(10 + i), rows[i].file);
    }
}

// A file system that ignores case would take both names for one file, so the second gets a counter
// but keeps its own case. The swapped inputs make a second pair, hence a second file.
TEST_F(bare_state, names_differing_in_case_get_a_counter_in_one_take)
{
    tracks({named_track(1, "Vox", {0, 1}), named_track(2, "vox", {1, 0})});
    chunk(512, 0.0);
    EXPECT_EQ(file_of(1), "Vox.wav");
    EXPECT_EQ(file_of(2), "vox_2.wav");
}

TEST_F(bare_state, a_folder_or_link_under_a_name_counts_as_taken)
{
    fs::create_directory(tmp / "Vox.wav");
    // The link's target does not exist. A check that follows links would call the name free, so
    // the link itself has to count.
    fs::create_symlink(tmp / "nowhere", tmp / "Vox_2.wav");
    tracks({named_track(1, "Vox", {0, 1})});
    chunk(512, 0.0);
    EXPECT_EQ(file_of(1), "Vox_3.wav");
    EXPECT_TRUE(fs::is_regular_file(tmp / "Vox_3.wav")); // reserved
}

// The take keeps its name and goes on in the temporary folder, which tmpdir has placed under tmp.
TEST_F(bare_state, a_failed_name_check_falls_back_to_the_temporary_folder)
{
    test::log_capture log;
    s->recordings_dir = tmp / "gone" / "recordings"; // removed after the take start
    tracks({named_track(1, "Vox", {0, 1})});
    chunk(512, 0.0);
    EXPECT_TRUE(log.contains("failed to check existence of a file"));
    const auto expected = tmp / "ostrel" / "recordings" / "Vox.wav";
    EXPECT_EQ(file_of(1), "Vox.wav");
    ASSERT_EQ(s->recording_files.size(), 1u);
    EXPECT_EQ(s->recording_files.begin()->second.path, expected.string());
    EXPECT_TRUE(fs::is_regular_file(expected)); // reserved
}

TEST_F(bare_state, continuous_chunks_grow_the_region_and_a_wrap_opens_one)
{
    tracks({named_track(1, "Vox", {0, 1})});
    chunk(512, 2.0);
    ASSERT_EQ(s->track_regions[tid(1)].size(), 1u);
    auto r = s->track_regions[tid(1)][0];
    EXPECT_EQ(r.start_time, 2.0);
    EXPECT_EQ(r.duration, 512.0 / 48000.0);
    EXPECT_EQ(r.buffer_start, 0.0);
    for (int k = 1; k < 10; ++k)
        chunk(512, 2.0 + k * 512.0 / 48000.0);
    r = s->track_regions[tid(1)][0];
    EXPECT_DOUBLE_EQ(r.duration, 5120.0 / 48000.0);
    EXPECT_EQ(r.buffer_start, 0.0);
    // A jump back to 1.0 commits the open region and starts another on the same audio. Ten chunks
    // are already recorded, so the new region begins 5120 / 48000, about 0.107 s, into the buffer.
    chunk(512, 1.0, false);
    ASSERT_EQ(actions->committed().size(), 1u);
    r = s->track_regions[tid(1)][0];
    EXPECT_EQ(r.start_time, 1.0);
    EXPECT_DOUBLE_EQ(r.buffer_start, 5120.0 / 48000.0);
    EXPECT_EQ(r.audio_id, actions->committed()[0].regions[0].audio_id);
}

// The shift is one block of latency plus the setting in milliseconds. With -100 it is 0.0107 -
// 0.1, below zero, and is held at 0; with 20 it is 0.0107 + 0.02 = 0.0307 s.
TEST_F(bare_state, latency_shifts_what_is_published_and_committed_only)
{
    tracks({named_track(1, "Vox", {0, 1})});
    rec.set(model::recording_settings{-100.0, true});
    chunk(512, 0.0);
    EXPECT_EQ(open()[0].buffer_start, 0.0);
    rec.set(model::recording_settings{20.0, true});
    chunk(512, 512.0 / 48000.0);
    EXPECT_NEAR(open()[0].buffer_start, 0.0306666666, 1e-9);
    // The state's own region stays unshifted, so a changed setting applies afresh to a region
    // already open.
    EXPECT_EQ(s->track_regions[tid(1)][0].buffer_start, 0.0);
    update_recordings(*s, false, 0, 0.0);
    EXPECT_NEAR(actions->committed()[0].regions[0].buffer_start, 0.0306666666, 1e-9);
}

TEST_F(bare_state, disarming_a_track_commits_its_region_and_others_go_on)
{
    tracks({named_track(1, "Vox", {0, 1}), named_track(2, "Keys", {1, 0})});
    chunk(512, 0.0);
    // Only track 1 stays armed, though both remain in the arrangement. The next chunk commits the
    // other region and drops that track's entry.
    armed.set(persist::set<util::uuid_for<model::track>>{}.insert(tid(1)));
    chunk(512, 512.0 / 48000.0);
    ASSERT_EQ(actions->committed().size(), 1u);
    EXPECT_EQ(open().size(), 1u);
    EXPECT_EQ(s->track_regions.count(tid(2)), 0u);
}

TEST_F(bare_state, one_input_or_none_records_nothing_and_a_track_outside_the_order_is_recording)
{
    // Neither track has a pair of inputs, so no file, region or cache entry comes of them although
    // both are armed.
    tracks({named_track(1, "One", {3}), named_track(2, "None", {})});
    chunk(512, 0.0);
    EXPECT_TRUE(s->recording_files.empty());
    EXPECT_TRUE(open().empty());
    EXPECT_TRUE(actions->cache.empty());

    // Track 9 is armed but absent from the arrangement, so it has no name to give the file.
    armed.set(persist::set<util::uuid_for<model::track>>{}.insert(tid(9)));
    chunk(512, 0.0); // the default track: inputs 0 and 1
    EXPECT_EQ(file_of(9), "recording.wav");
}

TEST_F(bare_state, no_armed_track_sends_nothing_and_publishes_empty)
{
    chunk(512, 0.0);
    EXPECT_TRUE(actions->cache.empty());
    EXPECT_TRUE(actions->edits.empty());
    EXPECT_TRUE(open().empty());
}

} // namespace
} // namespace osr::playback

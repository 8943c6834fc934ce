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

fs::path temporary_recordings(const recording_rig& r)
{
    return r.tmp.path() / "ostrel" / "recordings";
}

// The samples of a recording as the cache last received them.
std::vector<float> cached_left(const model::load_audio_ok_action& a)
{
    if (auto* rb = std::get_if<audio::recording_stereo_buffer>(&a.data))
        return {rb->left.samples.begin(), rb->left.samples.end()};
    auto& b = std::get<audio::stereo_buffer>(a.data);
    return {b.left.samples.begin(), b.left.samples.end()};
}

// ---- the real-time side and the drain

TEST(recording, a_take_drains_the_input_into_regions_and_the_cache)
{
    recording_rig r;
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.render(512); // stopped: nothing yet
    EXPECT_TRUE(r.recorder.recording.get());
    EXPECT_TRUE(r.actions->loaded().empty());

    r.playhead.play();
    r.render(4 * 512);
    auto loaded = r.actions->loaded();
    ASSERT_FALSE(loaded.empty());
    auto samples = cached_left(loaded.back());
    ASSERT_GE(samples.size(), 3u * 512);
    // The recorded frames follow the input without a gap.
    const auto base = frame_of(samples[0], 0);
    for (std::size_t k = 0; k < samples.size(); ++k)
        ASSERT_EQ(frame_of(samples[k], 0), (base + static_cast<std::int64_t>(k)) % 1024) << k;
    const auto regions = r.recorder.recording_regions().get();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].start_time, 0.0);
    EXPECT_NEAR(regions[0].duration, static_cast<double>(samples.size()) / 48000.0, 1e-9);
    EXPECT_EQ(r.state().dropped_frames, 0);
    EXPECT_EQ(r.state().dropped_messages, 0);

    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_FALSE(r.recorder.recording.get());
    EXPECT_TRUE(r.recorder.recording_regions().get().empty());
    ASSERT_EQ(r.actions->committed().size(), 1u);
    EXPECT_TRUE(fs::exists(temporary_recordings(r) / "Vox.wav"));
}

TEST(recording, a_loop_wrap_inside_a_block_closes_the_region_and_opens_one_on_the_same_file)
{
    recording_rig r;
    auto p = fixed_params();
    p.loop_enabled = true;
    p.loop_start_time = 0.0;
    p.loop_duration = 700.0 / 48000.0;
    r.params.set(p);
    r.tracks({named_track(1, "Loop", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(3 * 512); // the first block starts playback, the third wraps at frame 700
    auto committed = r.actions->committed();
    ASSERT_EQ(committed.size(), 1u);
    ASSERT_EQ(committed[0].regions.size(), 1u);
    const auto& closed = committed[0].regions[0];
    EXPECT_EQ(closed.start_time, 0.0);
    EXPECT_EQ(closed.buffer_start, 512.0 / 48000.0); // the latency: one block
    const auto open = r.recorder.recording_regions().get();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].audio_id, closed.audio_id);
    EXPECT_NEAR(open[0].start_time, 0.0, 1e-12);
    EXPECT_NEAR(open[0].buffer_start - 512.0 / 48000.0, 700.0 / 48000.0, 1e-12);
}

TEST(recording, no_input_channels_start_no_take)
{
    auto s = test_settings(2, 512, 48000);
    s.in_channels = 0;
    recording_rig r{s};
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    EXPECT_TRUE(r.state().input_queues.empty());
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    EXPECT_EQ(r.state().unsaved_recordings_count, 0);
    EXPECT_TRUE(r.actions->loaded().empty());
}

TEST(recording, the_rings_are_aligned_and_sized_for_256_blocks)
{
    recording_rig r;
    r.start();
    ASSERT_EQ(r.state().input_queues.size(), 2u);
    for (auto& q : r.state().input_queues) {
        EXPECT_EQ(q.capacity(), 512u * 256u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&q) % 64, 0u);
    }
    sample_ring ring{8};
    const float in[5] = {1, 2, 3, 4, 5};
    float out[8] = {};
    EXPECT_EQ(ring.push(in, 5), 5u);
    EXPECT_EQ(ring.pop(out, 3), 3u);
    EXPECT_EQ(ring.push(in, 5), 5u); // wraps
    EXPECT_EQ(ring.push(in, 5), 1u); // full
    EXPECT_EQ(ring.pop(out, 8), 8u);
    EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{4, 5, 1, 2, 3, 4, 5, 1}));
}

// A full ring and lost chunk messages leave every channel as long as the
// take, each sample in its place or zero.
TEST(recording, full_rings_and_lost_messages_keep_later_audio_in_place)
{
    recording_rig r{test_settings(2, 64, 48000)};
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(64 * 4);
    // Blocks without commits: the rings (256 blocks) and the message queue
    // fill up.
    for (int b = 0; b < 600; ++b)
        r.io.last->step(64);
    r.render(64 * 4);
    auto& s = r.state();
    EXPECT_GT(s.dropped_frames, 0);
    EXPECT_GT(s.dropped_messages, 0);
    ASSERT_EQ(s.channels.size(), 2u);
    const auto total = s.silence.size();
    EXPECT_EQ(total, (3u + 600u + 4u) * 64u); // the first block starts playback
    const auto base = frame_of(s.channels[0][0], 0);
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(s.channels[c].size(), total);
        std::size_t zeros = 0;
        for (std::size_t k = 0; k < total; ++k) {
            const float v = s.channels[c][k];
            if (v == 0.0f)
                ++zeros;
            else
                ASSERT_EQ(frame_of(v, static_cast<int>(c)),
                          (base + static_cast<std::int64_t>(k)) % 1024)
                    << "channel " << c << " frame " << k;
        }
        EXPECT_GT(zeros, 0u);
        // The blocks after the loss are in place.
        EXPECT_NE(s.channels[c][total - 1], 0.0f);
    }
}

// Frames that follow the input without a gap or a zero, on every channel.
void expect_whole_take(const recording_processor_state& s)
{
    ASSERT_FALSE(s.silence.empty());
    for (std::size_t c = 0; c < s.channels.size(); ++c) {
        const auto& ch = s.channels[c];
        ASSERT_EQ(ch.size(), s.silence.size());
        const auto base = frame_of(ch[0], static_cast<int>(c));
        for (std::size_t k = 0; k < ch.size(); ++k)
            ASSERT_EQ(frame_of(ch[k], static_cast<int>(c)),
                      (base + static_cast<std::int64_t>(k)) % 1024)
                << "channel " << c << " frame " << k;
    }
}

// The blocks a lossy take could not hand over stay out of the next take,
// which begins with the frame it was started at.
TEST(recording, a_lossy_take_leaves_nothing_behind_for_the_next)
{
    recording_rig r{test_settings(2, 64, 48000)};
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(64 * 4);
    for (int b = 0; b < 600; ++b)
        r.io.last->step(64);
    r.recorder.stop_recording();
    r.render(64 * 4);
    ASSERT_GT(r.state().dropped_frames, 0); // the rings overflowed
    ASSERT_EQ(r.state().unsaved_recordings_count, 0);

    r.recorder.record();
    r.render(64 * 8);
    const auto& s = r.state();
    ASSERT_EQ(s.unsaved_recordings_count, 1);
    EXPECT_EQ(s.silence.size(), 8u * 64u); // every block after the request
    expect_whole_take(s);
}

// ---- takes, files and finalisation

TEST(recording, a_saved_document_records_beside_it_and_the_wav_equals_the_input)
{
    recording_rig r;
    fs::create_directories(r.tmp / "a" / "b");
    r.document.set((r.tmp / "a" / "b" / "song").string());
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(10 * 512);
    r.recorder.stop_recording();
    r.render(2 * 512);
    const auto file = r.tmp / "a" / "b" / "recordings" / "Vox.wav";
    ASSERT_TRUE(fs::exists(file));
    const auto wav = test::read_audio_file(file);
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.sample_rate, 48000);
    const auto& s = r.state();
    expect_whole_take(s); // the take is the input, frame by frame
    ASSERT_EQ(wav.frames(), static_cast<long>(s.silence.size()));
    for (long k = 0; k < wav.frames(); ++k)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(wav.samples[static_cast<std::size_t>(k * 2 + c)],
                      s.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)]);
    // The cache got the finished buffer last; the edit names the file.
    auto loaded = r.actions->loaded();
    EXPECT_TRUE(std::holds_alternative<audio::stereo_buffer>(loaded.back().data));
    EXPECT_EQ(loaded.back().path, file.string());
    ASSERT_EQ(r.actions->committed().size(), 1u);
    EXPECT_EQ(r.actions->committed()[0].path, file.string());
}

TEST(recording, a_pause_finalises_the_take_and_playing_on_starts_a_new_one)
{
    recording_rig r;
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    r.playhead.pause();
    r.render(3 * 512);
    EXPECT_TRUE(fs::exists(temporary_recordings(r) / "Vox.wav"));
    EXPECT_EQ(r.state().unsaved_recordings_count, 0);
    r.playhead.resume();
    r.render(4 * 512);
    EXPECT_EQ(r.state().unsaved_recordings_count, 1);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_TRUE(fs::exists(temporary_recordings(r) / "Vox_2.wav"));
    EXPECT_EQ(r.actions->committed().size(), 2u);
}

TEST(recording, a_second_record_finalises_the_running_take_first)
{
    recording_rig r;
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    r.recorder.record();
    r.render(4 * 512);
    EXPECT_TRUE(fs::exists(temporary_recordings(r) / "Vox.wav"));
    EXPECT_GT(fs::file_size(temporary_recordings(r) / "Vox.wav"), 44u);
    EXPECT_EQ(r.state().unsaved_recordings_count, 1);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_GT(fs::file_size(temporary_recordings(r) / "Vox_2.wav"), 44u);
}

TEST(recording, an_uncreatable_folder_falls_back_to_the_temporary_one)
{
    test::log_capture log;
    recording_rig r;
    test::write_bytes(r.tmp / "file", "x");
    r.document.set((r.tmp / "file" / "song").string()); // its folder is a file
    const std::string long_name(300, 'n');
    r.tracks({named_track(1, long_name, {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_TRUE(log.contains("failed to create the 'recordings' directory"));
    const auto expected = temporary_recordings(r) / (std::string(251, 'n') + ".wav");
    EXPECT_TRUE(fs::exists(expected));
    EXPECT_EQ(r.actions->committed().at(0).path, expected.string());
}

TEST(recording, links_and_foreign_folders_in_the_temporary_folder_are_refused)
{
    recording_rig r;
    const auto dir = temporary_recordings(r);
    fs::create_directories(dir);
    fs::permissions(r.tmp / "ostrel", fs::perms::owner_all);
    fs::permissions(dir, fs::perms::owner_all);
    test::write_bytes(r.tmp / "victim", "keep");
    fs::create_symlink(r.tmp / "victim", dir / "Vox.wav");
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_EQ(test::read_bytes(r.tmp / "victim"), "keep");
    EXPECT_TRUE(fs::exists(dir / "Vox_2.wav"));
    EXPECT_EQ(fs::status(r.tmp / "ostrel").permissions() & fs::perms::all, fs::perms::owner_all);

    if (::geteuid() != 0)
        return;
    // Another user's folder is not written into.
    test::log_capture log;
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    r.recorder.record();
    r.render(4 * 512);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_FALSE(fs::exists(dir / "Vox_3.wav"));
    EXPECT_TRUE(log.contains("failed to create the 'recordings' directory"));
    EXPECT_EQ(r.actions->committed().back().path, "");
}

TEST(recording, a_linked_temporary_folder_is_refused_and_an_open_one_made_private)
{
    test::log_capture log;
    recording_rig r;
    const auto parent = r.tmp / "ostrel";
    fs::create_directory(parent);
    fs::permissions(parent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(r.tmp / "elsewhere");
    fs::create_directory_symlink(r.tmp / "elsewhere", temporary_recordings(r));
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_TRUE(fs::is_empty(r.tmp / "elsewhere"));
    EXPECT_TRUE(log.contains("failed to create the 'recordings' directory"));
    EXPECT_EQ(r.actions->committed().at(0).path, "");
    EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(recording, a_failed_write_is_logged_and_the_audio_stays_in_the_cache)
{
    test::log_capture log;
    recording_rig r;
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    // The reserved file replaced by a folder: the write cannot open it.
    const auto file = temporary_recordings(r) / "Vox.wav";
    ASSERT_TRUE(fs::exists(file));
    fs::remove(file);
    fs::create_directory(file);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_TRUE(log.contains("couldn't write the recording"));
    auto loaded = r.actions->loaded();
    ASSERT_TRUE(std::holds_alternative<audio::stereo_buffer>(loaded.back().data));
    EXPECT_GT(std::get<audio::stereo_buffer>(loaded.back().data).frames().value, 0);
}

// A disk that fills up while the take is written: logged, and the whole take
// stays in the cache under the recording's identifier.
TEST(recording, a_full_disk_is_logged_and_the_take_stays_in_the_cache)
{
    test::temp_dir outer;
    const auto mnt = outer.path() / "mnt";
    fs::create_directory(mnt);
    auto report = test::run_in_mount_namespace([&]() -> std::string {
        test::mount_tmpfs(mnt, 64 * 1024);
        test::log_capture log;
        recording_rig r;
        r.document.set((mnt / "song").string());
        r.tracks({named_track(1, "Vox", {0, 1})});
        r.start();
        r.recorder.record();
        r.playhead.play();
        r.render(40 * 512); // 80 KB at 16 bits
        r.recorder.stop_recording();
        r.render(2 * 512);
        if (!fs::exists(mnt / "recordings" / "Vox.wav"))
            return "not recorded beside the document";
        if (!log.contains("couldn't write the recording " +
                          (mnt / "recordings" / "Vox.wav").string()))
            return "no error logged: " + log.text();
        const auto loaded = r.actions->loaded();
        if (loaded.empty() || !std::holds_alternative<audio::stereo_buffer>(loaded.back().data))
            return "the finished take is not in the cache";
        const auto& b = std::get<audio::stereo_buffer>(loaded.back().data);
        if (static_cast<std::size_t>(b.frames().value) != r.state().silence.size() ||
            r.state().silence.size() < 39u * 512u)
            return "the cache holds " + std::to_string(b.frames().value) + " frames";
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST(recording, a_save_that_finds_the_async_queue_full_is_sent_at_a_later_commit)
{
    recording_rig r;
    r.tracks({named_track(1, "Vox", {0, 1})});
    r.start();
    r.recorder.record();
    r.playhead.play();
    r.render(4 * 512);
    r.recorder.stop_recording();
    // While the finaliser runs, the async queue fills up.
    bool fill = true;
    r.actions->on_action = [&] {
        if (!std::exchange(fill, false))
            return;
        auto user = r.engine.user();
        while (user.send_async([](audio::communicator::async_context) {}))
            ;
    };
    r.render(512);
    EXPECT_FALSE(r.state().pending_saves.empty());
    r.render(2 * 512);
    EXPECT_TRUE(r.state().pending_saves.empty());
    EXPECT_GT(fs::file_size(temporary_recordings(r) / "Vox.wav"), 44u);
}

TEST(recording, a_recording_without_regions_is_forgotten_and_its_reservation_removed)
{
    recording_rig r;
    auto& s = r.state();
    fs::create_directories(temporary_recordings(r));
    const auto orphan = temporary_recordings(r) / "orphan.wav";
    test::write_bytes(orphan, "");
    s.recording_files[{0, std::nullopt}] = recording_file{aid(5), orphan.string()};
    s.unsaved_recordings_count = 1;
    finalize_recording(r.recorder.state(), r.engine.user());
    EXPECT_FALSE(fs::exists(orphan));
    ASSERT_FALSE(r.actions->cache.empty());
    const auto& last = r.actions->cache.back();
    ASSERT_TRUE(std::holds_alternative<model::forget_audio_action>(last));
    EXPECT_EQ(std::get<model::forget_audio_action>(last).id, aid(5));
    EXPECT_EQ(s.unsaved_recordings_count, 0);
}

TEST(recording, destroying_the_recorder_mid_take_writes_nothing_and_drops_its_reservations)
{
    recording_rig r;
    r.tracks({named_track(1, "Vox", {0, 1})});
    auto other =
        std::make_unique<recording_processor>(r.engine, r.playhead, capturing_context(r.actions),
                                              r.arrangement, r.armed, r.document, r.rec_settings);
    r.start();
    other->record();
    r.playhead.play();
    r.render(4 * 512);
    const auto file = temporary_recordings(r) / "Vox.wav";
    ASSERT_TRUE(fs::exists(file));
    other.reset();
    r.render(4 * 512);
    EXPECT_FALSE(fs::exists(file));
    for (const auto& l : r.actions->loaded())
        EXPECT_FALSE(std::holds_alternative<audio::stereo_buffer>(l.data));
}

TEST(recording, a_second_finalise_request_changes_nothing)
{
    test::log_capture log;
    recording_rig r;
    finalize_recording(r.recorder.state(), r.engine.user());
    EXPECT_TRUE(log.contains("finalize_recording: nothing to finalize"));
    EXPECT_TRUE(r.actions->cache.empty());
}

// ---- files and regions on a bare state

struct bare_state : ::testing::Test
{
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
        s->random = util::random_engine{7};
        prepare(s, test_settings(2, 512, 48000));
        s->recordings_dir = tmp.path();
        s->channels.assign(2, {});
    }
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
        s->silence = s->silence + persist::vector<float>(z.begin(), z.end());
        update_recordings(*s, continuous, n, start);
    }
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
    update_recordings(*s, false, 0, 0.0);
    auto committed = actions->committed();
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_EQ(committed[0].path, committed[1].path);
    EXPECT_TRUE(open().empty());
    EXPECT_EQ(s->inputs_with_regions.size(), 1u);
}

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
        s->recording_files.clear();
        s->track_regions.clear();
        s->used_paths.clear();
        tracks({named_track(10 + i, rows[i].name, {0, 1})});
        chunk(512, 0.0);
        EXPECT_EQ(file_of(10 + i), rows[i].file);
    }
}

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
    fs::create_symlink(tmp / "nowhere", tmp / "Vox_2.wav");
    tracks({named_track(1, "Vox", {0, 1})});
    chunk(512, 0.0);
    EXPECT_EQ(file_of(1), "Vox_3.wav");
    EXPECT_TRUE(fs::is_regular_file(tmp / "Vox_3.wav")); // reserved
}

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
    chunk(512, 1.0, false);
    ASSERT_EQ(actions->committed().size(), 1u);
    r = s->track_regions[tid(1)][0];
    EXPECT_EQ(r.start_time, 1.0);
    EXPECT_DOUBLE_EQ(r.buffer_start, 5120.0 / 48000.0);
    EXPECT_EQ(r.audio_id, actions->committed()[0].regions[0].audio_id);
}

TEST_F(bare_state, latency_shifts_what_is_published_and_committed_only)
{
    tracks({named_track(1, "Vox", {0, 1})});
    rec.set(model::recording_settings{-100.0, true});
    chunk(512, 0.0);
    EXPECT_EQ(open()[0].buffer_start, 0.0);
    rec.set(model::recording_settings{20.0, true});
    chunk(512, 512.0 / 48000.0);
    EXPECT_NEAR(open()[0].buffer_start, 0.0306666666, 1e-9);
    EXPECT_EQ(s->track_regions[tid(1)][0].buffer_start, 0.0);
    update_recordings(*s, false, 0, 0.0);
    EXPECT_NEAR(actions->committed()[0].regions[0].buffer_start, 0.0306666666, 1e-9);
}

TEST_F(bare_state, disarming_a_track_commits_its_region_and_others_go_on)
{
    tracks({named_track(1, "Vox", {0, 1}), named_track(2, "Keys", {1, 0})});
    chunk(512, 0.0);
    armed.set(persist::set<util::uuid_for<model::track>>{}.insert(tid(1)));
    chunk(512, 512.0 / 48000.0);
    ASSERT_EQ(actions->committed().size(), 1u);
    EXPECT_EQ(open().size(), 1u);
    EXPECT_EQ(s->track_regions.count(tid(2)), 0u);
}

TEST_F(bare_state, one_input_or_none_records_nothing_and_a_track_outside_the_order_is_recording)
{
    tracks({named_track(1, "One", {3}), named_track(2, "None", {})});
    chunk(512, 0.0);
    EXPECT_TRUE(s->recording_files.empty());
    EXPECT_TRUE(open().empty());
    EXPECT_TRUE(actions->cache.empty());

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

// Recording: takes, files and finalisation.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/playback/recording_fixture.hpp"
#include "osr/format/take_writes.hpp"
#include "osr/util/atomic_file.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"

namespace osr::playback {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Four blocks of a take on "Vox", by a recorder of its own that the test
// may destroy while the rig lives on.
std::unique_ptr<recording_processor> record_with_a_recorder_of_its_own(recording_rig& r)
{
    r.tracks({named_track(1, "Vox", {0, 1})});
    auto other =
        std::make_unique<recording_processor>(r.engine, r.playhead, capturing_context(r.actions),
                                              r.arrangement, r.armed, r.document, r.rec_settings);
    r.start();
    other->record();
    r.playhead.play();
    r.render(4 * 512);
    return other;
}

// One report, naming the take's length, of a take the recorder dropped.
void expect_told_of_a_dropped_take(captured_errors& errors, std::size_t at_least)
{
    const auto reports = errors.get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, audio::error_type::file);
    const auto& text = reports[0].second;
    EXPECT_NE(text.find("was not kept: the recorder was destroyed before it finished"),
              std::string::npos)
        << text;
    const auto frames = std::stoul(text.substr(text.find("take of ") + 8));
    EXPECT_GE(frames, at_least) << text;
}

TEST(recording, a_saved_document_records_beside_it_and_the_wav_equals_the_input)
{
    recording_rig r;
    fs::create_directories(r.tmp / "a" / "b");
    r.document.set((r.tmp / "a" / "b" / "song").string());
    r.record_vox(10 * 512);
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
    r.record_vox(4 * 512);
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
    r.record_vox(4 * 512);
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
    r.record_vox(4 * 512);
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
    r.record_vox(4 * 512);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_TRUE(fs::is_empty(r.tmp / "elsewhere"));
    EXPECT_TRUE(log.contains("failed to create the 'recordings' directory"));
    EXPECT_EQ(r.actions->committed().at(0).path, "");
    EXPECT_EQ(fs::status(parent).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(recording, a_failed_write_is_told_to_the_host_and_the_audio_stays_in_the_cache)
{
    test::log_capture log;
    recording_rig r;
    r.record_vox(4 * 512);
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
    const auto reports = r.errors->get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, audio::error_type::file);
    EXPECT_NE(reports[0].second.find("could not write the recording " + file.string()),
              std::string::npos)
        << reports[0].second;
}

// A disk that fills up while the take is written: the host hears of it,
// naming the file, and the whole take stays in the cache under the
// recording's identifier.
TEST(recording, a_full_disk_is_told_to_the_host_and_the_take_stays_in_the_cache)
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
        const auto reports = r.errors->get();
        const auto named =
            "could not write the recording " + (mnt / "recordings" / "Vox.wav").string() + ": ";
        if (reports.size() != 1 || reports[0].first != audio::error_type::file ||
            reports[0].second.find(named) != 0)
            return "the host was told " + std::to_string(reports.size()) +
                   " times: " + (reports.empty() ? std::string{} : reports[0].second);
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST(recording, a_save_that_finds_the_async_queue_full_is_sent_at_a_later_commit)
{
    test::log_capture log;
    recording_rig r;
    r.record_vox(4 * 512);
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
    // The save met the full queue (the other line is the filler's last
    // send) and waited for a later round of the commits, which had room.
    EXPECT_GE(log.count("welp! locking_mpsc_message_queue full!"), 2u) << log.text();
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
    auto other = record_with_a_recorder_of_its_own(r);
    const auto file = temporary_recordings(r) / "Vox.wav";
    ASSERT_TRUE(fs::exists(file));
    other.reset();
    r.render(4 * 512);
    EXPECT_FALSE(fs::exists(file));
    for (const auto& l : r.actions->loaded())
        EXPECT_FALSE(std::holds_alternative<audio::stereo_buffer>(l.data));
    expect_told_of_a_dropped_take(*r.errors, 512);
}

TEST(recording, a_finish_on_its_way_when_the_recorder_goes_writes_nothing)
{
    recording_rig r;
    auto other = record_with_a_recorder_of_its_own(r);
    const auto file = temporary_recordings(r) / "Vox.wav";
    ASSERT_TRUE(fs::exists(file));
    // The audio side finishes the take, as a callback would, and the
    // recorder goes before a commit has brought that to the user side.
    ensure_finalize_recordings(other->state(), r.engine.rt());
    other.reset();
    r.render(4 * 512);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(r.actions->committed().empty());
    for (const auto& l : r.actions->loaded())
        EXPECT_FALSE(std::holds_alternative<audio::stereo_buffer>(l.data));
    expect_told_of_a_dropped_take(*r.errors, 512);
}

// The take was finished and its region committed, but the async queue had
// no room for its write when the recorder went: the destructor writes it.
TEST(recording, a_finished_take_still_waiting_for_the_async_queue_is_written_when_the_recorder_goes)
{
    recording_rig r;
    auto other = record_with_a_recorder_of_its_own(r);
    // The user side finishes the take while the async queue is full.
    auto user = r.engine.user();
    while (user.send_async([](audio::communicator::async_context) {}))
        ;
    finalize_recording(other->state(), user);
    ASSERT_FALSE(other->state()->pending_saves.empty());
    const auto take = other->state()->silence.size();
    other.reset();
    const auto file = temporary_recordings(r) / "Vox.wav";
    EXPECT_GT(fs::file_size(file), 44u);
    bool cached = false;
    for (const auto& l : r.actions->loaded())
        if (const auto* b = std::get_if<audio::stereo_buffer>(&l.data))
            cached = static_cast<std::size_t>(b->frames().value) == take;
    EXPECT_TRUE(cached);
    EXPECT_EQ(r.actions->committed().size(), 1u);
    EXPECT_TRUE(r.errors->get().empty());
}

// The host stops the take and quits at once, before a commit has brought
// the stop to the audio thread: the take is finished and written as the
// recorder goes, with every block the steps rendered, and nobody hears of a
// loss.
TEST(recording, a_take_stopped_just_before_the_recorder_goes_is_kept)
{
    recording_rig r;
    auto other = record_with_a_recorder_of_its_own(r);
    other->stop_recording();
    const auto take = other->state();
    other.reset();
    EXPECT_EQ(take->silence.size(), 4u * 512u);
    EXPECT_EQ(take_differs(temporary_recordings(r) / "Vox.wav", *take), "");
    ASSERT_EQ(r.actions->committed().size(), 1u);
    EXPECT_EQ(r.actions->committed()[0].path, (temporary_recordings(r) / "Vox.wav").string());
    const auto loaded = r.actions->loaded();
    ASSERT_FALSE(loaded.empty());
    const auto* b = std::get_if<audio::stereo_buffer>(&loaded.back().data);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(b->frames().value), take->silence.size());
    EXPECT_TRUE(r.errors->get().empty());
    r.render(4 * 512);
    EXPECT_EQ(r.actions->committed().size(), 1u);
    EXPECT_TRUE(r.errors->get().empty());
}

// A take's write killed midway leaves its temporary file beside the name it
// was to take, and the empty file that reserved that name, which no later
// take writes again: the next take started in that folder removes both and
// takes the name, and leaves what a live write holds.
TEST(recording, a_take_start_removes_what_killed_take_writes_left)
{
    recording_rig r;
    const auto folder = temporary_recordings(r);
    fs::create_directories(folder);
    fs::permissions(r.tmp / "ostrel", fs::perms::owner_all);
    fs::permissions(folder, fs::perms::owner_all);
    test::write_bytes(folder / "Vox.wav", ""); // the killed take's reservation
    ASSERT_TRUE(test::kill_child_when(
        [&] {
            util::pending_file write{folder / "Vox.wav"};
            write.write(std::string(4096, 'w'));
            for (;;)
                ::pause();
        },
        [&] { return test::names_in(folder).size() == 2; }));
    util::pending_file live{folder / "Other.wav"};
    r.record_vox(2 * 512);
    r.recorder.stop_recording();
    r.render(2 * 512);
    EXPECT_EQ(test::names_in(folder),
              (std::vector<std::string>{live.path().filename().string(), "Vox.wav"}));
    EXPECT_EQ(take_differs(folder / "Vox.wav", r.state()), "");
}

// The files of takes in one folder when the next take there starts: a take
// killed while it was written ("Bass"), a take of another process recording
// right now ("Drums"), a take of this process not written yet ("Live"), and
// the empty file of a take whose write failed, which the document names
// ("Keys"). Only the killed take's files go, and the next take is "Bass"
// again; once the other process is gone, its reservation goes with the take
// after.
struct takes_beside_a_killed_one
{
    recording_rig r;
    fs::path folder = temporary_recordings(r);

    takes_beside_a_killed_one()
    {
        fs::create_directories(folder);
        fs::permissions(r.tmp / "ostrel", fs::perms::owner_all);
        fs::permissions(folder, fs::perms::owner_all);
    }
    std::string at(const std::string& name) const { return (folder / name).string(); }

    // What a take's recorder holds of its name while it records: the
    // reservation, and then, while it is written, the temporary file.
    static void reserve(const std::string& path)
    {
        std::error_code ec;
        if (model::reserve_take_name(path, ec) != model::name_reservation::taken)
            throw std::runtime_error("could not reserve " + path);
    }
    static void write_for_ever(const std::string& path)
    {
        util::pending_file write{path};
        write.write(std::string(4096, 'w'));
        for (;;)
            ::pause();
    }

    void record(const std::string& track)
    {
        r.tracks({named_track(1, track, {0, 1})});
        auto a = r.arrangement.get();
        a.audio_files = a.audio_files.set(aid(9), at("Keys.wav"));
        r.arrangement.set(a);
        r.recorder.record();
        r.render(2 * 512);
        r.recorder.stop_recording();
        r.render(2 * 512);
    }
};

TEST(recording, a_killed_takes_name_is_the_next_takes)
{
    takes_beside_a_killed_one t;
    ASSERT_TRUE(test::kill_child_when(
        [&] {
            t.reserve(t.at("Bass.wav"));
            t.write_for_ever(t.at("Bass.wav"));
        },
        [&] { return test::names_in(t.folder).size() == 2; }));
    test::live_child drums{[&] {
                               t.reserve(t.at("Drums.wav"));
                               for (;;)
                                   ::pause();
                           },
                           [&] { return fs::exists(t.at("Drums.wav")); }};
    ASSERT_TRUE(drums.ready());
    t.reserve(t.at("Live.wav"));
    test::write_bytes(t.folder / "Keys.wav", "");
    t.r.start();
    t.r.playhead.play();

    t.record("Bass");
    EXPECT_EQ(test::names_in(t.folder),
              (std::vector<std::string>{"Bass.wav", "Drums.wav", "Keys.wav", "Live.wav"}));
    EXPECT_EQ(take_differs(t.folder / "Bass.wav", t.r.state()), "");
    EXPECT_EQ(fs::file_size(t.folder / "Keys.wav"), 0u);

    ASSERT_TRUE(drums.kill());
    t.record("Bass");
    EXPECT_EQ(test::names_in(t.folder),
              (std::vector<std::string>{"Bass.wav", "Bass_2.wav", "Keys.wav", "Live.wav"}));
    EXPECT_EQ(take_differs(t.folder / "Bass_2.wav", t.r.state()), "");
    model::release_take_name(t.at("Live.wav"));
}

TEST(recording, a_second_finalise_request_changes_nothing)
{
    test::log_capture log;
    recording_rig r;
    finalize_recording(r.recorder.state(), r.engine.user());
    EXPECT_TRUE(log.contains("finalize_recording: nothing to finalize"));
    EXPECT_TRUE(r.actions->cache.empty());
}

} // namespace
} // namespace osr::playback

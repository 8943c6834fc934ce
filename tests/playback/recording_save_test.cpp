// A take recorded beside a document on a disk that fills up, through the
// editor's store as a host drives it: the host hears of the lost write, the
// take stays in the cache, and the document's next save either writes it
// beside the document, where it reopens sample for sample, or fails naming
// it and leaves the document unsaved. Never a document that names an empty
// file.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/store/store.hpp"
#include "tests/playback/recording_fixture.hpp"
#include "tests/support/alloc_scope.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/offline_http_client.hpp"
#include "tests/support/queued_workers.hpp"

namespace osr::playback {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using app_store =
    store::store<model::melvador_app_action, model::melvador_app, model::melvador_app_deps>;

// The editor's store over a pool that runs its tasks when the test says, a
// recorder over the store as a player builds it, and an offline engine.
struct recording_host
{
    test::queued_workers workers;
    app_store app;
    test::scripted_io io;
    store::state<audio::settings, store::automatic_tag> settings{test_settings(2, 512, 48000)};
    std::shared_ptr<captured_errors> errors = std::make_shared<captured_errors>();
    audio::engine engine{io, settings, errors->callback()};
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    store::state<persist::set<util::uuid_for<model::track>>, store::automatic_tag> armed{
        persist::set<util::uuid_for<model::track>>{}};
    playhead_processor playhead{engine, params};
    recording_processor recorder{
        engine,
        playhead,
        app,
        app[&model::melvador_app::history].map(
            [](const model::history& h) { return model::current_arrangement(h); }),
        armed,
        app[&model::melvador_app::history].map(
            [](const model::history& h) { return model::current_file_path(h); }),
        app[&model::melvador_app::settings][&model::settings::recording]};

    explicit recording_host(const model::app_dirs& dirs)
        : app{model::melvador_app{},
              [](model::melvador_app a, model::melvador_app_action action) {
                  return model::update(std::move(a), std::move(action));
              },
              store::with_manual_event_loop{},
              store::make_deps(std::ref(static_cast<util::workers&>(workers)),
                               std::ref(test::offline_http_client()), dirs,
                               model::session_params{})}
    {
    }

    const model::melvador_app& state() const { return app.get(); }
    void settle() { workers.run_all(); }
    void render(std::int64_t frames)
    {
        for (std::int64_t done = 0; done < frames; done += 512)
            engine.step(std::min<std::int64_t>(512, frames - done));
        settle();
    }
    // The one notice the list shows for `text`, or null.
    const model::message* notice(const std::string& text) const
    {
        for (const auto& m : state().messenger.messages)
            if (m.kind == model::message_notice && m.text == text)
                return &m;
        return nullptr;
    }
};

std::string same_samples(const fs::path& file, const recording_processor_state& s)
{
    const auto wav = test::read_audio_file(file);
    if (wav.channels != 2 || wav.frames() != static_cast<long>(s.silence.size()))
        return file.string() + " holds " + std::to_string(wav.frames()) + " frames of " +
               std::to_string(wav.channels) + " channels";
    for (long k = 0; k < wav.frames(); ++k)
        for (int c = 0; c < 2; ++c)
            if (wav.samples[static_cast<std::size_t>(k * 2 + c)] !=
                s.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)])
                return "frame " + std::to_string(k) + " differs";
    return {};
}

TEST(recording_save, a_take_the_full_disk_refused_is_written_by_the_next_save_or_fails_it)
{
    test::temp_dir outer;
    const auto mnt = outer.path() / "mnt";
    const auto roomy = outer.path() / "roomy";
    fs::create_directories(mnt);
    fs::create_directories(roomy);
    auto report = test::run_in_mount_namespace([&]() -> std::string {
        test::mount_tmpfs(mnt, 64 * 1024);
        tmpdir_override tmpdir{outer.path()};
        const auto song = (mnt / "song.osrmelvador").string();
        model::document_t d;
        d.arrangement = model::initial_arrangement(util::random_engine{3});
        (void)model::save_document(song, d, {}, model::document_location_none{});
        const auto track = d.arrangement.track_order.at(0);
        const auto take = mnt / "recordings" / (d.arrangement.tracks[track].name + ".wav");

        recording_host host{{(roomy / "config").string(), (roomy / "data").string()}};
        host.app.dispatch(model::load_action{song});
        host.settle();
        host.armed.set(persist::set<util::uuid_for<model::track>>{}.insert(track));
        host.engine.start();
        host.io.last->input = input_sample;
        host.recorder.record();
        host.playhead.play();
        host.render(36'000); // 0.75 s of stereo: 144 KB at 16 bits
        host.recorder.stop_recording();
        host.render(2 * 512);

        // The host heard of it, naming the file; the take is in the cache.
        const auto reports = host.errors->get();
        if (reports.size() != 1 || reports[0].first != audio::error_type::file ||
            reports[0].second.find(take.string()) == std::string::npos)
            return "the host was told " + std::to_string(reports.size()) + " times";
        const auto arrangement = model::current_arrangement(host.state().history);
        std::optional<model::audio_file_id> id;
        for (const auto& [file, path] : arrangement.audio_files)
            if (path == take.string())
                id = file;
        if (!id)
            return "the recorded edit does not name " + take.string();
        if (!model::find_audio(host.state().audio_cache, *id))
            return "the take is not in the cache";
        if (!model::is_dirty(host.state()))
            return "the recorded document is not dirty";

        // Saved where the disk is full: the save fails naming the take, and
        // the file on disk still holds the document as it was.
        host.app.dispatch(model::save_action{song});
        host.settle();
        const auto* failed = host.notice("Could not save document: " + song);
        if (!failed)
            return "a save that cannot write the take did not fail";
        if (failed->secondary_text.find(take.string()) == std::string::npos)
            return "the failure does not name the take: " + failed->secondary_text;
        if (!model::is_dirty(host.state()))
            return "the document is clean after a failed save";
        if (model::load_document(song, model::document_location_none{})
                .arrangement.audio_files.count(*id))
            return "the failed save replaced the document";

        // Saved where there is room: the take is written beside it and
        // reopens as it was recorded.
        const auto moved = (roomy / "song.osrmelvador").string();
        host.app.dispatch(model::save_action{moved});
        host.settle();
        if (host.notice("Could not save document: " + moved))
            return "the save with room failed: " +
                   host.notice("Could not save document: " + moved)->secondary_text;
        if (model::is_dirty(host.state()))
            return "the saved document is dirty";
        const auto reopened = model::load_document(moved, model::document_location_none{});
        const auto* path = reopened.arrangement.audio_files.find(*id);
        const auto written = roomy / "recordings" / take.filename();
        if (!path || *path != written.string())
            return "the saved document names " + (path ? *path : std::string{"nothing"});
        if (auto differs = same_samples(written, *host.recorder.state()); !differs.empty())
            return differs;
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

// A save made while a take still records, its first region closed by a
// loop wrap and named in the document: the take stays where it is recorded
// and the document names it there; once the take has ended and is written,
// the next save moves it beside the document whole.
TEST(recording_save, a_take_saved_while_it_records_stays_where_it_is_until_the_next_save)
{
    test::temp_dir outer;
    tmpdir_override tmpdir{outer.path()};
    recording_host host{{(outer.path() / "config").string(), (outer.path() / "data").string()}};
    auto p = fixed_params();
    p.loop_enabled = true;
    p.loop_start_time = 0.0;
    p.loop_duration = 0.5;
    host.params.set(p);
    host.app.dispatch(model::history_action{
        model::record_action{model::clear_action{util::random_engine{3}}, {}}});
    host.settle();
    const auto track = model::current_arrangement(host.state().history).track_order.at(0);
    host.armed.set(persist::set<util::uuid_for<model::track>>{}.insert(track));
    host.engine.start();
    host.io.last->input = input_sample;
    host.recorder.record();
    host.playhead.play();
    host.render(36'000); // past the wrap at 0.5 s
    const auto files = model::current_arrangement(host.state().history).audio_files;
    ASSERT_EQ(files.size(), 1u);
    const fs::path take{files.begin()->second};
    ASSERT_EQ(take.parent_path(), temporary_recordings_of(outer.path()));

    const auto song = (outer.path() / "song" / "song.osrmelvador").string();
    fs::create_directories(outer.path() / "song");
    host.app.dispatch(model::save_action{song});
    host.settle();
    ASSERT_EQ(host.notice("Could not save document: " + song), nullptr);
    auto reopened = model::load_document(song, model::document_location_none{});
    ASSERT_EQ(reopened.arrangement.audio_files.size(), 1u);
    EXPECT_EQ(reopened.arrangement.audio_files.begin()->second, take.string());
    EXPECT_TRUE(fs::exists(take));
    EXPECT_FALSE(fs::exists(outer.path() / "song" / "recordings"));

    host.render(12'000);
    host.recorder.stop_recording();
    host.render(2 * 512);
    EXPECT_TRUE(model::is_dirty(host.state()));
    host.app.dispatch(model::save_action{song});
    host.settle();
    ASSERT_EQ(host.notice("Could not save document: " + song), nullptr);
    EXPECT_FALSE(model::is_dirty(host.state()));
    reopened = model::load_document(song, model::document_location_none{});
    const auto moved = outer.path() / "song" / "recordings" / take.filename();
    ASSERT_EQ(reopened.arrangement.audio_files.size(), 1u);
    EXPECT_EQ(reopened.arrangement.audio_files.begin()->second, moved.string());
    EXPECT_EQ(take_differs(moved, *host.recorder.state()), "");
    EXPECT_EQ(test::names_in(temporary_recordings_of(outer.path())), std::vector<std::string>{});
    EXPECT_TRUE(host.errors->get().empty());
}

// Short of memory (no allocation of 100,000 bytes or more succeeds) while
// the disk refuses the take's file too: the host hears of it, the cache
// keeps the take as it was recorded, and the document's next save writes it
// from there beside the document, where it reopens sample for sample.
TEST(recording_save, a_take_short_of_memory_and_refused_by_the_disk_is_written_by_the_next_save)
{
    test::temp_dir outer;
    tmpdir_override tmpdir{outer.path()};
    const auto song = (outer.path() / "song.osrmelvador").string();
    model::document_t d;
    d.arrangement = model::initial_arrangement(util::random_engine{3});
    (void)model::save_document(song, d, {}, model::document_location_none{});
    const auto track = d.arrangement.track_order.at(0);
    const auto take = outer.path() / "recordings" / (d.arrangement.tracks[track].name + ".wav");

    recording_host host{{(outer.path() / "config").string(), (outer.path() / "data").string()}};
    host.app.dispatch(model::load_action{song});
    host.settle();
    host.armed.set(persist::set<util::uuid_for<model::track>>{}.insert(track));
    host.engine.start();
    host.io.last->input = input_sample;
    host.recorder.record();
    host.playhead.play();
    host.render(48'000);
    // The take's reserved name is a folder now: its write cannot open it.
    ASSERT_TRUE(fs::is_regular_file(take));
    fs::remove(take);
    fs::create_directory(take);
    host.recorder.stop_recording();
    {
        test::failing_large_alloc_scope fail{100'000};
        host.render(2 * 512);
        EXPECT_GT(fail.failures(), 0u);
    }
    const auto reports = host.errors->get();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second.find("could not write the recording " + take.string()), 0u)
        << reports[0].second;
    EXPECT_TRUE(model::is_dirty(host.state()));

    fs::remove(take);
    host.app.dispatch(model::save_action{song});
    host.settle();
    const auto* failed = host.notice("Could not save document: " + song);
    ASSERT_EQ(failed, nullptr) << failed->secondary_text;
    EXPECT_FALSE(model::is_dirty(host.state()));
    const auto reopened = model::load_document(song, model::document_location_none{});
    bool named = false;
    for (const auto& [id, path] : reopened.arrangement.audio_files)
        named = named || path == take.string();
    EXPECT_TRUE(named);
    EXPECT_EQ(take_differs(take, *host.recorder.state()), "");
    EXPECT_EQ(test::names_in(outer.path() / "recordings"),
              std::vector<std::string>{take.filename().string()});
}

} // namespace
} // namespace osr::playback

// A take recorded beside a document on a disk that fills up, through the
// editor's store as a host drives it: the host hears of the lost write, the
// take stays in the cache, and the document's next save either writes it
// beside the document, where it reopens sample for sample, or fails naming
// it and leaves the document unsaved. Never a document that names an empty
// file.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/documents/document_audio.hpp"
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

    explicit recording_host(const model::app_dirs& dirs, model::session_params sessions = {})
        : app{model::melvador_app{},
              [](model::melvador_app a, model::melvador_app_action action) {
                  return model::update(std::move(a), std::move(action));
              },
              store::with_manual_event_loop{},
              store::make_deps(std::ref(static_cast<util::workers&>(workers)),
                               std::ref(test::offline_http_client()), dirs, sessions)}
    {
    }

    const model::melvador_app& state() const { return app.get(); }
    void settle() { workers.run_all(); }
    // Opens `song` with `track` armed, and starts the engine on the steady
    // test input.
    void open_armed(const std::string& song, util::uuid_for<model::track> track)
    {
        app.dispatch(model::load_action{song});
        settle();
        armed.set(persist::set<util::uuid_for<model::track>>{}.insert(track));
        engine.start();
        io.last->input = input_sample;
    }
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

// The disk of these cases: a 64 KiB tmpfs at outer/mnt, in a mount
// namespace of the test's own, beside the roomy folder outer/roomy; `body`
// runs there with the temporary folder in `outer`, and says what is wrong.
template <class Body> test::child_report on_a_small_disk(const test::temp_dir& outer, Body body)
{
    const auto mnt = outer.path() / "mnt";
    const auto roomy = outer.path() / "roomy";
    fs::create_directories(mnt);
    fs::create_directories(roomy);
    return test::run_in_mount_namespace([&]() -> std::string {
        test::mount_tmpfs(mnt, 64 * 1024);
        tmpdir_override tmpdir{outer.path()};
        return body(mnt, roomy);
    });
}

TEST(recording_save, a_take_the_full_disk_refused_is_written_by_the_next_save_or_fails_it)
{
    test::temp_dir outer;
    auto report =
        on_a_small_disk(outer, [&](const fs::path& mnt, const fs::path& roomy) -> std::string {
            const auto song = (mnt / "song.osrmelvador").string();
            model::document_t d;
            d.arrangement = model::initial_arrangement(util::random_engine{3});
            (void)model::save_document(song, d, {}, model::document_location_none{});
            const auto track = d.arrangement.track_order.at(0);
            const auto take = mnt / "recordings" / (d.arrangement.tracks[track].name + ".wav");

            recording_host host{{(roomy / "config").string(), (roomy / "data").string()}};
            host.open_armed(song, track);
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

// The samples of the take just recorded, channel by channel.
using take_samples = std::vector<std::vector<float>>;

take_samples samples_of(const recording_processor_state& s)
{
    take_samples out;
    for (const auto& channel : s.channels)
        out.emplace_back(channel.begin(), channel.end());
    return out;
}

std::string differs(const audio::stereo_buffer* decoded, const take_samples& take)
{
    if (decoded == nullptr)
        return "no audio";
    const audio::buffer* sides[] = {&decoded->left, &decoded->right};
    for (std::size_t c = 0; c < 2; ++c) {
        const auto& got = sides[c]->samples;
        if (got.size() != take[c].size())
            return std::to_string(got.size()) + " frames for " + std::to_string(take[c].size());
        for (std::size_t k = 0; k < got.size(); ++k)
            if (got[k] != take[c][k])
                return "frame " + std::to_string(k) + " differs";
    }
    return {};
}

// What the user sees of a saved, exported or restored document opened again
// in a fresh cache: every take there, sample for sample, and every region's
// audio decoded.
std::string reopened_holds(const std::string& path,
                           const std::vector<std::pair<model::audio_file_id, take_samples>>& takes)
{
    auto [document, cache] = model::load_document_and_audio(path);
    for (const auto& [id, samples] : takes) {
        const auto* file = document.arrangement.audio_files.find(id);
        if (!file)
            return path + " names no take " + util::uuid_to_string(id);
        if (auto d = differs(model::find_audio(cache, id), samples); !d.empty())
            return path + ": the take " + *file + ": " + d;
    }
    for (const auto& section : document.arrangement.sections)
        for (const auto& [track, lane] : section.regions)
            for (const auto& region : lane)
                if (!model::find_audio(cache, region.audio_id))
                    return path + ": a region has no audio";
    return {};
}

// The ways a take the full disk refused reaches a disk with room, whatever
// the user did in between.
enum class way {
    undo_redo,
    undo_save_jump,
    collect,
    collect_on_the_full_disk,
    export_copy,
    export_flac,
    session,
    two_takes,
    a_take_while_undone
};

TEST(recording_save, a_take_the_full_disk_refused_outlives_every_way_to_a_disk_with_room)
{
    const std::pair<way, const char*> rows[] = {
        {way::undo_redo, "undone and redone, then saved elsewhere"},
        {way::undo_save_jump, "undone, saved without it, brought back by a jump and saved"},
        {way::collect, "saved and collected elsewhere"},
        {way::collect_on_the_full_disk,
         "saved and collected on the full disk, undone and redone, saved and collected elsewhere"},
        {way::export_copy, "exported as a bundle of its files"},
        {way::export_flac, "exported as a bundle of FLAC"},
        {way::session, "kept in the session's copy through a crash, restored and saved"},
        {way::two_takes, "two takes, saved elsewhere"},
        {way::a_take_while_undone,
         "undone, a short take written beside it, brought back by a jump and saved elsewhere"},
    };
    for (const auto& [how, what] : rows) {
        SCOPED_TRACE(what);
        test::temp_dir outer;
        const auto roomy = outer.path() / "roomy";
        const model::app_dirs dirs{(roomy / "config").string(), (roomy / "data").string()};
        const model::session_id first{7, 7};
        auto report = on_a_small_disk(
            outer, [&, how = how](const fs::path& mnt, const fs::path&) -> std::string {
                const auto song = (mnt / "song.osrmelvador").string();
                model::document_t d;
                d.arrangement = model::initial_arrangement(util::random_engine{3});
                (void)model::save_document(song, d, {}, model::document_location_none{});
                const auto track = d.arrangement.track_order.at(0);

                auto host =
                    std::make_unique<recording_host>(dirs, model::session_params{{}, first});
                host->open_armed(song, track);
                std::vector<std::pair<model::audio_file_id, take_samples>> takes;
                for (int n = 0; n < (how == way::two_takes ? 2 : 1); ++n) {
                    const auto known =
                        model::current_arrangement(host->state().history).audio_files;
                    host->recorder.record();
                    host->playhead.play();
                    host->render(36'000); // 144 KB of stereo at 16 bits: more than the disk has
                    host->recorder.stop_recording();
                    host->render(2 * 512);
                    host->playhead.stop();
                    host->render(512);
                    for (const auto& [id, path] :
                         model::current_arrangement(host->state().history).audio_files)
                        if (!known.count(id))
                            takes.emplace_back(id, samples_of(*host->recorder.state()));
                }
                if (takes.size() != (how == way::two_takes ? 2u : 1u))
                    return std::to_string(takes.size()) + " takes in the document";
                if (host->errors->get().size() != takes.size())
                    return "the host was told " + std::to_string(host->errors->get().size()) +
                           " times";

                const auto moved = (roomy / "song.osrmelvador").string();
                const auto bundle = (roomy / "song.bundle.osrmelvador").string();
                std::string result = moved;
                const auto history = [&](model::history_action a) {
                    host->app.dispatch(std::move(a));
                    host->settle();
                };
                // The notice the action added, if any.
                const auto save = [&](model::melvador_app_action a) -> std::string {
                    const auto before = host->state().messenger.messages;
                    host->app.dispatch(std::move(a));
                    host->settle();
                    for (const auto& m : host->state().messenger.messages)
                        if (m.kind == model::message_notice &&
                            std::find(before.begin(), before.end(), m) == before.end())
                            return m.text + ": " + m.secondary_text;
                    return {};
                };
                std::string failed;
                switch (how) {
                case way::undo_redo:
                case way::two_takes:
                    history(model::undo_action{});
                    history(model::redo_action{});
                    if (how == way::two_takes)
                        history(model::undo_action{}), history(model::undo_action{}),
                            history(model::redo_action{}), history(model::redo_action{});
                    failed = save(model::save_action{moved});
                    break;
                case way::undo_save_jump: {
                    const auto with_take = host->state().history.position;
                    history(model::undo_action{});
                    failed = save(model::save_action{moved});
                    history(model::jump_action{with_take});
                    if (failed.empty())
                        failed = save(model::save_action{moved});
                    break;
                }
                case way::a_take_while_undone: {
                    // The empty file of the refused take is named by nothing
                    // shown now, but still by the history: the next take,
                    // which the disk has room for, takes another name.
                    const auto with_take = host->state().history.position;
                    history(model::undo_action{});
                    host->recorder.record();
                    host->playhead.play();
                    host->render(2048);
                    host->recorder.stop_recording();
                    host->render(2 * 512);
                    host->playhead.stop();
                    host->render(512);
                    if (host->errors->get().size() != takes.size())
                        return "the short take was not written";
                    history(model::jump_action{with_take});
                    failed = save(model::save_action{moved});
                    break;
                }
                case way::collect:
                    history(model::undo_action{});
                    history(model::redo_action{});
                    failed = save(model::save_and_collect_audio_action{moved});
                    break;
                case way::collect_on_the_full_disk: {
                    // Refused where the take cannot be written, in a folder the
                    // take lies outside of: nothing of it may go astray on the way.
                    fs::create_directories(mnt / "sub");
                    const auto there = (mnt / "sub" / "song.osrmelvador").string();
                    if (save(model::save_and_collect_audio_action{there}).empty())
                        return "the save and collect on the full disk did not fail";
                    history(model::undo_action{});
                    history(model::redo_action{});
                    failed = save(model::save_and_collect_audio_action{moved});
                    break;
                }
                case way::export_copy:
                case way::export_flac: {
                    history(model::undo_action{});
                    history(model::redo_action{});
                    std::optional<audio::settings> flac;
                    if (how == way::export_flac) {
                        flac.emplace();
                        flac->device = ".flac";
                        flac->sample_rate = 0;
                        flac->bit_depth = 24;
                    }
                    failed = save(model::bundle_action{model::export_action{bundle, flac}});
                    result = bundle;
                    break;
                }
                case way::session: {
                    host->app.dispatch(model::save_current_session_action{});
                    host->settle();
                    host.reset(); // the program ends here, unsaved
                    host = std::make_unique<recording_host>(
                        dirs, model::session_params{first, model::session_id{8, 8}});
                    host->app.dispatch(model::session_action{model::restore_session_action{}});
                    host->settle();
                    if (host->state().session.request != model::restore_request::restored)
                        return "the session was not restored: " + host->state().session.reason;
                    for (const auto& [id, samples] : takes) {
                        if (auto d =
                                differs(model::find_audio(host->state().audio_cache, id), samples);
                            !d.empty())
                            return "the restored take: " + d;
                    }
                    failed = save(model::save_action{moved});
                    break;
                }
                }
                if (!failed.empty())
                    return failed;
                if (how != way::export_copy && how != way::export_flac &&
                    model::is_dirty(host->state()))
                    return "the saved document is dirty";
                return reopened_holds(result, takes);
            });
        if (report.refused)
            GTEST_SKIP() << report.text;
        EXPECT_EQ(report.text, "");
    }
}

// What a host is told when the disk fills up, for each write that fails:
// the take, through the engine's error callback; the save that writes it
// again, in its failed save's lines; an export of the document, in its
// message. Each names the file it could not write and the system's reason.
TEST(recording_save, a_full_disk_is_told_naming_the_file_and_the_systems_reason)
{
    test::temp_dir outer;
    auto report =
        on_a_small_disk(outer, [&](const fs::path& mnt, const fs::path& roomy) -> std::string {
            const auto song = (mnt / "song.osrmelvador").string();
            model::document_t d;
            d.arrangement = model::initial_arrangement(util::random_engine{3});
            // Noise, which no coder makes small, beside the document's take.
            test::audio_data noise = test::make_sine(440.0, 1.0, 48000, 2);
            std::uint32_t x = 9;
            for (auto& v : noise.samples) {
                x = x * 1664525u + 1013904223u;
                v = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
            }
            test::write_audio_file(roomy / "noise.wav", noise);
            d.arrangement.audio_files =
                d.arrangement.audio_files.set({7, 7}, (roomy / "noise.wav").string());
            (void)model::save_document(song, d, {}, model::document_location_none{});
            const auto track = d.arrangement.track_order.at(0);
            const auto take =
                (mnt / "recordings" / (d.arrangement.tracks[track].name + ".wav")).string();
            const std::string full = "System error : No space left on device.";

            recording_host host{{(roomy / "config").string(), (roomy / "data").string()}};
            host.open_armed(song, track);
            host.recorder.record();
            host.playhead.play();
            host.render(36'000); // 0.75 s of stereo: 144 KB at 16 bits
            host.recorder.stop_recording();
            host.render(2 * 512);
            host.playhead.stop();

            const std::string wrote = "error while writing file '" + take + "': " + full;
            struct row
            {
                const char* write;
                std::string told;
                std::string expected;
            };
            std::vector<row> rows;
            const auto reports = host.errors->get();
            rows.push_back({"take", reports.empty() ? std::string{} : reports.back().second,
                            "could not write the recording " + take + ": " + wrote +
                                "; its audio is kept, and the document's next save writes it"});

            host.app.dispatch(model::save_action{song});
            host.settle();
            const auto* failed = host.notice("Could not save document: " + song);
            rows.push_back({"save", failed ? failed->secondary_text : std::string{},
                            song + ": could not write the recording " + take + ": " + wrote});

            const auto bundle = (mnt / "song export.osrmelvador").string();
            audio::settings wav;
            wav.device = ".wav";
            host.app.dispatch(
                model::bundle_action{model::export_action{bundle, wav, false, false}});
            host.settle();
            std::string exported;
            for (const auto& m : host.state().messenger.messages)
                if (m.kind == model::message_notice && m.id == "export::" + bundle)
                    exported = m.text;
            rows.push_back({"export", exported,
                            "Export failed: error while writing file '" + bundle +
                                "': Write error: No space left on device"});

            std::string wrong;
            for (const auto& r : rows)
                if (r.told != r.expected)
                    wrong += std::string{r.write} + " told \"" + r.told + "\", not \"" +
                             r.expected + "\"\n";
            return wrong;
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
    host.open_armed(song, track);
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

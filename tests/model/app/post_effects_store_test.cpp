// The post-effects through the editor store, with real files.

#include "osr/model/app/post_effects.hpp"

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "osr/util/archive.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;
namespace store = osr::store;

using osr::test::doc;

// Polls (up to five seconds) until the pool's dispatches bring `s` to `done`.
template <class Pred> bool wait_until(const osr::test::app_store& s, Pred done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    while (!done(s.get())) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

class post_effects_store : public osr::test::temp_dir_test
{
protected:
    app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
    session_params params{session_id{1, 1}, session_id{2, 2}};
    osr::util::thread_pool_workers pool{2};
    std::unique_ptr<osr::test::app_store> store_ = make(pool);
    osr::test::app_store& s = *store_;

    std::unique_ptr<osr::test::app_store> make(osr::util::workers& workers)
    {
        return osr::test::make_app_store(workers, dirs, params);
    }

    const melvador_app& settle()
    {
        pool.join();
        return s.get();
    }

    std::string write_doc(const std::string& name, std::uint32_t seed)
    {
        const auto path = (tmp / name).string();
        fs::create_directories(fs::path{path}.parent_path());
        (void)save_document(path, doc(seed), {}, document_location_none{});
        return path;
    }

    static std::vector<std::string> labels(const melvador_app& app)
    {
        std::vector<std::string> out;
        for (const auto& e : app.history.entries)
            for (const auto& a : e.actions)
                out.push_back(describe(a, e.arrangement));
        return out;
    }
};

TEST_F(post_effects_store, a_load_is_recorded_and_saved_into_the_session)
{
    const auto path = write_doc("song.osrmelvador", 3);
    s.dispatch(load_action{path});
    const auto& app = settle();
    EXPECT_EQ(labels(app), (std::vector<std::string>{"File loaded: " + path}));
    EXPECT_EQ(current_file_path(app.history), path);
    EXPECT_EQ(current_arrangement(app.history).id, doc(3).arrangement.id);
    // The session's copy of the document and its record.
    const auto dir = current_session_dir(dirs, params);
    EXPECT_TRUE(fs::exists(dir / "document.osrmelvador"));
    EXPECT_EQ(read_session_file(dir / "session.json").original_path, path);
    EXPECT_FALSE(app.session.busy);
}

TEST_F(post_effects_store, a_restore_records_the_backup_over_the_cached_original)
{
    const auto original = write_doc("u/song.osrmelvador", 3);
    const auto backup = write_doc("s/document.osrmelvador", 4);
    s.dispatch(session_action{restore_session_start_action{{"sid", original, backup}}});
    const auto& app = settle();
    // The original as saved, then the working copy merged into it.
    EXPECT_EQ(labels(app), (std::vector<std::string>{"File loaded: " + original,
                                                     "Document restored: " + original}));
    ASSERT_EQ(app.history.entries.size(), 1u);
    EXPECT_EQ(current_file_path(app.history), original);
    EXPECT_EQ(current_arrangement(app.history).id, doc(4).arrangement.id);
    EXPECT_FALSE(app.session.data);
    EXPECT_TRUE(app.session.restored);
    EXPECT_FALSE(app.session.busy);
}

TEST_F(post_effects_store, a_failed_restore_leaves_later_loads_recorded)
{
    osr::test::log_capture log;
    const auto original = write_doc("u/song.osrmelvador", 3);
    const auto other = write_doc("u/other.osrmelvador", 5);
    fs::create_directories(tmp / "s");
    osr::test::write_bytes(tmp / "s" / "broken.osrmelvador", "{ not json");
    // One restore stops at the backup check, one at a backup that does not load.
    for (const auto& backup :
         {(tmp / "s" / "gone.osrmelvador").string(), (tmp / "s" / "broken.osrmelvador").string()}) {
        osr::util::thread_pool_workers workers{2};
        auto t = make(workers);
        t->dispatch(session_action{restore_session_start_action{{"sid", original, backup}}});
        ASSERT_TRUE(wait_until(*t, [](const melvador_app& app) {
            return !app.session.busy && !is_working(app.document_cache);
        })) << backup;
        EXPECT_FALSE(t->get().session.data) << backup;
        EXPECT_TRUE(t->get().history.entries.empty()) << backup;

        t->dispatch(load_action{other});
        workers.join();
        EXPECT_EQ(labels(t->get()), (std::vector<std::string>{"File loaded: " + other})) << backup;
    }
    EXPECT_TRUE(log.contains("warning couldn't restore last session sid: session backup file " +
                             (tmp / "s" / "gone.osrmelvador").string() + " doesn't exist"));
}

TEST_F(post_effects_store, an_edit_made_while_a_save_runs_survives_the_saves_result)
{
    osr::util::thread_pool_workers real{2};
    osr::test::gated_workers gated{real};
    auto t = make(gated);
    const auto path = write_doc("song.osrmelvador", 3);
    const auto copy = (tmp / "copy.osrmelvador").string();
    t->dispatch(load_action{path});
    ASSERT_EQ(gated.held(), 1u);
    gated.release(0); // the load; the session save that follows waits
    ASSERT_EQ(labels(t->get()), (std::vector<std::string>{"File loaded: " + path}));

    t->dispatch(save_action{copy});
    ASSERT_EQ(gated.held(), 3u);
    t->dispatch(history_action{recordable_action{
        edit_action{arrangement_action{change_track_title_action{"While saving"}}}}});
    gated.release(2); // the save ends after the edit
    real.join();
    const auto& app = t->get();
    EXPECT_EQ(current_arrangement(app.history).meta.track_title, "While saving");
    EXPECT_EQ(current_file_path(app.history), copy);
    // The file holds the state before the edit, so the document is dirty.
    EXPECT_TRUE(std::holds_alternative<document_t>(*app.document_cache.documents.find(copy)));
    EXPECT_TRUE(is_dirty(app));
}

// --- a restore and the documents opened around it ---------------------------

// The last session (params.last_session_id) holds a working copy of
// u/song.osrmelvador; the user opens u/other.osrmelvador around its restore.
// Every task waits on the gated pool until the test lets it run.
class restore_and_open : public post_effects_store
{
protected:
    osr::util::thread_pool_workers real{2};
    osr::test::gated_workers gated{real};
    std::unique_ptr<osr::test::app_store> gated_store = make(gated);
    osr::test::app_store& g = *gated_store;
    const std::string original = write_doc("u/song.osrmelvador", 3);
    const std::string other = write_doc("u/other.osrmelvador", 5);
    const std::string backup = write_last_session();
    std::size_t next = 0;

    std::string write_last_session()
    {
        const auto dir = current_session_dir(dirs, session_params{{}, params.last_session_id});
        fs::create_directories(dir);
        const auto copy = fs::absolute(dir / "document.osrmelvador").string();
        (void)save_document(copy, doc(4), {}, document_location_none{});
        osr::test::write_bytes(dir / "session.json",
                               session_data_to_json({"last", original, copy}));
        return copy;
    }

    // Dispatches `a`; the flag is raised when the dispatch's future completes.
    std::shared_ptr<std::atomic<bool>> dispatch(melvador_app_action a)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        g.dispatch(std::move(a)).then([done] { *done = true; });
        return done;
    }
    void release_next() { gated.release(next++); }
    // Runs the held tasks in order, and those they post.
    void release_all()
    {
        while (next < gated.held())
            release_next();
    }
    std::shared_ptr<std::atomic<bool>> restore()
    {
        return dispatch(session_action{restore_session_action{}});
    }
};

TEST_F(restore_and_open, the_restores_future_completes_once_it_has_taken_effect)
{
    bool restored_then = false;
    std::vector<std::string> labels_then;
    g.dispatch(session_action{restore_session_action{}}).then([&] {
        restored_then = g.get().session.restored && !g.get().session.busy;
        labels_then = labels(g.get());
    });
    release_all();
    EXPECT_TRUE(restored_then);
    EXPECT_EQ(labels_then, (std::vector<std::string>{"File loaded: " + original,
                                                     "Document restored: " + original}));
    // The host's next open is the document it shows; the restored one, saved
    // nowhere else, stays a jump away.
    dispatch(load_action{other});
    release_all();
    EXPECT_EQ(labels(g.get()), (std::vector<std::string>{"File loaded: " + original,
                                                         "Document restored: " + original,
                                                         "File loaded: " + other}));
    EXPECT_EQ(current_file_path(g.get().history), other);
}

TEST_F(restore_and_open, with_nothing_to_restore_the_future_completes_too)
{
    // No record, then no last session at all.
    fs::remove_all(current_session_dir(dirs, session_params{{}, params.last_session_id}));
    auto unreadable = restore();
    EXPECT_FALSE(*unreadable);
    release_all();
    EXPECT_TRUE(*unreadable);
    osr::util::thread_pool_workers pool{1};
    auto fresh = osr::test::make_app_store(pool, dirs, session_params{{}, session_id{2, 2}});
    bool none = false;
    fresh->dispatch(session_action{restore_session_action{}}).then([&] { none = true; });
    EXPECT_TRUE(none);
    EXPECT_TRUE(g.get().history.entries.empty());
}

// Opened before the restore's record has been read: the open wins, whichever
// of the two tasks ends first, the restore does not start, and the last
// session is held back.
TEST_F(restore_and_open, an_open_before_the_restore_starts_wins)
{
    for (const bool record_first : {true, false}) {
        SCOPED_TRACE(record_first ? "record read first" : "open loaded first");
        osr::util::thread_pool_workers pool{2};
        osr::test::gated_workers gate{pool};
        auto t = make(gate);
        auto restored = std::make_shared<std::atomic<bool>>(false);
        t->dispatch(session_action{restore_session_action{}}).then([restored] {
            *restored = true;
        });
        t->dispatch(load_action{other});
        // Only an open that has opened makes the restore give way.
        EXPECT_EQ(t->get().session.request, restore_request::asked);
        ASSERT_EQ(gate.held(), 2u); // the record's read, the open's load
        gate.release(record_first ? 0 : 1);
        gate.release(record_first ? 1 : 0);
        for (std::size_t i = 2; i < gate.held(); ++i)
            gate.release(i);
        EXPECT_TRUE(*restored);
        EXPECT_EQ(t->get().session.request, restore_request::given_way);
        EXPECT_EQ(t->get().session.held_back, params.last_session_id);
        EXPECT_EQ(labels(t->get()), (std::vector<std::string>{"File loaded: " + other}));
        EXPECT_FALSE(t->get().session.data);
        EXPECT_FALSE(t->get().session.busy);
    }
}

// Opened while the restore loads its own documents, which keep the document
// cache busy: the open waits, runs when the restore has ended, and wins; the
// restored document stays in the history.
TEST_F(restore_and_open, an_open_while_the_restore_loads_is_held_and_then_wins)
{
    auto restored = restore();
    release_next(); // the record: the restore starts and loads the original
    ASSERT_TRUE(g.get().session.data);
    const auto tasks = gated.held();
    dispatch(load_action{other});
    EXPECT_EQ(gated.held(), tasks); // nothing loads yet
    ASSERT_TRUE(g.get().session.held);
    EXPECT_EQ(g.get().session.held->path, other);
    release_all();
    EXPECT_TRUE(*restored);
    const auto& app = g.get();
    EXPECT_EQ(app.session.request, restore_request::restored);
    EXPECT_EQ(labels(app), (std::vector<std::string>{"File loaded: " + original,
                                                     "Document restored: " + original,
                                                     "File loaded: " + other}));
    EXPECT_EQ(current_file_path(app.history), other);
    EXPECT_FALSE(app.session.held);
    EXPECT_FALSE(app.session.busy);
    EXPECT_TRUE(app.messenger.messages.empty());
}

// A document already loading when the restore's record has been read may
// come first: the restore waits for it, does not run over it, and says so.
TEST_F(restore_and_open, a_restore_does_not_start_while_a_document_loads)
{
    osr::test::log_capture log;
    dispatch(load_action{other});
    auto restored = restore();
    ASSERT_EQ(gated.held(), 2u);
    gated.release(1); // the record, while the open still loads
    EXPECT_FALSE(*restored);
    EXPECT_EQ(g.get().session.request, restore_request::asked);
    EXPECT_TRUE(g.get().session.waiting);
    gated.release(0);
    EXPECT_TRUE(*restored);
    EXPECT_EQ(g.get().session.request, restore_request::given_way);
    next = 2;
    release_all();
    EXPECT_EQ(labels(g.get()), (std::vector<std::string>{"File loaded: " + other}));
    EXPECT_TRUE(log.contains("info the session restore gives way to " + other));
}

} // namespace

// A session saved in one run, restored in the next, then edited: the new
// run's session folder holds the record of the restore at once, and the
// edited copy once the host saves the session.
TEST(restored_session, is_recorded_and_saved_in_the_new_session_folder)
{
    osr::test::temp_dir tmp;
    osr::test::log_capture log;
    const app_dirs dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()};
    const session_id first{1, 1}, second{2, 2};
    const auto song = (tmp.path() / "song.osrmelvador").string();
    (void)save_document(song, doc(3), {}, document_location_none{});

    osr::test::settling_workers pool;
    {
        auto run1 = osr::test::make_app_store(pool, dirs, session_params{session_id{}, first});
        run1->dispatch(load_action{song});
        ASSERT_TRUE(pool.settle());
    }
    const auto old_dir = current_session_dir(dirs, session_params{{}, first});
    ASSERT_TRUE(fs::exists(old_dir / "document.osrmelvador"));
    EXPECT_EQ(last_modified_session_id(sessions_dir(dirs)), first);

    const session_params params{first, second};
    auto run2 = osr::test::make_app_store(pool, dirs, params);
    run2->dispatch(session_action{restore_session_action{}});
    ASSERT_TRUE(pool.settle());
    ASSERT_TRUE(run2->get().session.restored);
    EXPECT_FALSE(run2->get().session.busy);
    const auto new_dir = current_session_dir(dirs, params);
    EXPECT_EQ(read_session_file(new_dir / "session.json"),
              (session_data{osr::util::uuid_to_string(second), song,
                            fs::absolute(old_dir / "document.osrmelvador").string()}));

    const history_time later{std::chrono::system_clock::now() + std::chrono::hours{1}};
    const edit_action tempo = arrangement_action{change_bpm_action{97, {}}};
    run2->dispatch(history_action{record_action{tempo, later}});
    run2->dispatch(save_current_session_action{});
    ASSERT_TRUE(pool.settle());
    EXPECT_FALSE(run2->get().session.busy);
    const auto copy = fs::absolute(new_dir / "document.osrmelvador");
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(read_session_file(new_dir / "session.json").backup_path, copy.string());
    EXPECT_EQ(load_document(copy.string(), document_location_none{}).arrangement.bpm, 97);
    EXPECT_TRUE(fs::exists(old_dir / "document.osrmelvador"));
    EXPECT_FALSE(log.contains("error while saving session")) << log.text();
}

// A document that was only opened comes back as it was saved: the one entry
// of its load, nothing unsaved, its audio in the user's own bundle. Edited,
// it comes back with the edit, unsaved.
TEST(restored_session, is_unsaved_only_when_it_was_edited)
{
    struct row
    {
        bool bundle;
        bool edited;
    };
    for (const row r : {row{false, false}, row{false, true}, row{true, false}, row{true, true}}) {
        SCOPED_TRACE(std::string(r.bundle ? "bundle" : "document") +
                     (r.edited ? ", edited" : ", only opened"));
        osr::test::temp_dir tmp;
        const app_dirs dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()};
        const session_id first{1, 1}, second{2, 2};
        const auto song = (tmp.path() / "song.osrmelvador").string();
        document_t d = doc(3);
        const audio_file_id tone{7, 7};
        if (r.bundle) {
            d.arrangement.audio_files = d.arrangement.audio_files.set(tone, "tone.wav");
            auto archive = osr::util::zip_archive::open(song, ZIP_CREATE | ZIP_TRUNCATE);
            archive.add_bytes("arrangement.osrmelvador", save_document_content(d));
            archive.close();
        } else {
            d.arrangement.audio_files =
                d.arrangement.audio_files.set(tone, (tmp.path() / "audio" / "tone.wav").string());
            (void)save_document(song, d, {}, document_location_none{});
        }

        osr::test::settling_workers pool;
        {
            auto run1 = osr::test::make_app_store(pool, dirs, session_params{session_id{}, first});
            run1->dispatch(load_action{song});
            ASSERT_TRUE(pool.settle());
            if (r.edited) {
                const history_time later{std::chrono::system_clock::now() + std::chrono::hours{1}};
                run1->dispatch(history_action{record_action{
                    edit_action{arrangement_action{change_bpm_action{97, {}}}}, later}});
                run1->dispatch(save_current_session_action{});
                ASSERT_TRUE(pool.settle());
            }
        }
        auto run2 = osr::test::make_app_store(pool, dirs, session_params{first, second});
        run2->dispatch(session_action{restore_session_action{}});
        ASSERT_TRUE(pool.settle());
        const auto& app = run2->get();
        ASSERT_TRUE(app.session.restored);
        EXPECT_EQ(is_dirty(app), r.edited);
        EXPECT_EQ(app.history.entries[0].actions.size(), r.edited ? 2u : 1u);
        EXPECT_EQ(current_arrangement(app.history).bpm, r.edited ? 97.0 : d.arrangement.bpm);
        const auto* audio = current_arrangement(app.history).audio_files.find(tone);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(*audio, r.bundle ? "bundle:" + song + ":tone.wav"
                                   : (tmp.path() / "audio" / "tone.wav").string());
    }
}

#include "osr/model/app/post_effects.hpp"

#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/offline_http_client.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;
namespace store = osr::store;
using osr::test::recording_context;

document_t doc(std::uint32_t seed)
{
    document_t d;
    d.arrangement = initial_arrangement(osr::util::random_engine{seed});
    return d;
}

// What an effect dispatched, one line per action, in order.
std::vector<std::string> lines(const std::vector<melvador_app_action>& actions)
{
    std::vector<std::string> out;
    for (const auto& a : actions) {
        if (std::holds_alternative<save_current_session_action>(a)) {
            out.push_back("save current session");
        } else if (const auto* h = std::get_if<history_action>(&a)) {
            const auto* r = std::get_if<recordable_action>(h);
            out.push_back(r ? "record " + describe(*r, arrangement{}) : "other history action");
        } else if (const auto* s = std::get_if<session_action>(&a)) {
            if (const auto* save = std::get_if<save_session_action>(s))
                out.push_back("save session " + save->path +
                              (save->document ? " with document" : ""));
            else if (std::holds_alternative<session_restored_action>(*s))
                out.push_back("session restored");
            else if (std::holds_alternative<session_finish_action>(*s))
                out.push_back("session finish");
            else
                out.push_back("other session action");
        } else if (const auto* d = std::get_if<document_cache_action>(&a)) {
            const auto* load = std::get_if<load_document_action>(d);
            const auto* at = load ? std::get_if<document_location_file>(&load->location) : nullptr;
            out.push_back(at ? "load " + load->path + " at " + at->path.string()
                             : "other document action");
        } else {
            out.push_back("other");
        }
    }
    return out;
}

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

template <class E> std::vector<std::string> run(const E& effect)
{
    osr::util::thread_pool_workers pool{1};
    recording_context rec{pool};
    (void)effect(rec.ctx());
    return lines(rec.dispatched());
}

// --- the post-effects on their own -------------------------------------------

TEST(post_effects, only_a_new_document_saves_the_session)
{
    EXPECT_EQ(run(history_post_effect(recordable_action{clear_action{}})),
              (std::vector<std::string>{"save current session"}));
    const std::vector<history_action> quiet{
        undo_action{},
        redo_action{},
        recordable_action{edit_action{arrangement_action{change_track_title_action{"x"}}}},
        record_action{recordable_action{clear_action{}}, {}},
        clear_history_action{},
    };
    for (const auto& a : quiet)
        EXPECT_TRUE(history_post_effect(a).is_noop()) << a.index();
}

TEST(post_effects, loads_and_saves_become_entries_then_session_saves)
{
    const document_cache cache;
    EXPECT_EQ(run(document_cache_post_effect(load_document_ok_action{"/a.osr", doc(1)}, cache, {})),
              (std::vector<std::string>{"record File loaded: /a.osr", "save session /a.osr"}));
    const session_data restoring{"id", "/o.osr", "/s/document.osrmelvador"};
    for (const auto& restore : {std::optional<session_data>{}, std::optional{restoring}}) {
        EXPECT_EQ(
            run(document_cache_post_effect(save_document_ok_action{"/b.osr", doc(1)}, cache,
                                           restore)),
            (std::vector<std::string>{"record File saved as: /b.osr", "save session /b.osr"}));
    }
}

TEST(post_effects, start_and_error_actions_add_nothing)
{
    const session_data restoring{"id", "/o.osr", "/s/document.osrmelvador"};
    const std::vector<document_cache_action> quiet{
        load_document_action{"/a", {}},
        load_document_start_action{"/a"},
        load_document_error_action{"/a", "bad"},
        save_document_action{"/a", doc(1), {}},
        save_document_start_action{"/a", doc(1)},
        save_document_error_action{"/a", doc(1), "bad"},
        load_document_from_bundle_content_action{"/a", {}},
    };
    for (const auto& a : quiet) {
        EXPECT_TRUE(document_cache_post_effect(a, {}, {}).is_noop()) << a.index();
        EXPECT_TRUE(document_cache_post_effect(a, {}, restoring).is_noop()) << a.index();
    }
}

TEST(post_effects, during_a_restore_only_the_backup_is_recorded)
{
    osr::test::log_capture log;
    const session_data restoring{"id", "/o.osr", "/s/document.osrmelvador"};
    const auto original = doc(1);
    const auto backup = doc(2);
    document_cache cache;
    cache.documents = cache.documents.set("/o.osr", original);

    // The original is only cached.
    EXPECT_TRUE(
        document_cache_post_effect(load_document_ok_action{"/o.osr", original}, cache, restoring)
            .is_noop());
    EXPECT_TRUE(log.contains("info restored original session document: /o.osr"));
    // A third file neither.
    EXPECT_TRUE(
        document_cache_post_effect(load_document_ok_action{"/c.osr", original}, cache, restoring)
            .is_noop());
    EXPECT_TRUE(log.contains("warning can't load document during session restore: /c.osr"));

    osr::util::thread_pool_workers pool{1};
    recording_context rec{pool};
    (void)document_cache_post_effect(load_document_ok_action{restoring.backup_path, backup}, cache,
                                     restoring)(rec.ctx());
    EXPECT_TRUE(log.contains("info restored session backup document: /s/document.osrmelvador"));
    EXPECT_EQ(lines(rec.dispatched()),
              (std::vector<std::string>{"record Document restored: /o.osr", "session restored"}));
    const auto sent = rec.dispatched();
    const auto& r =
        std::get<restored_action>(std::get<recordable_action>(std::get<history_action>(sent[0])));
    EXPECT_EQ(r.path, "/o.osr");
    EXPECT_EQ(r.document, backup);
    EXPECT_EQ(r.saved_document, original);
}

TEST(post_effects, a_restore_without_original_or_with_one_path_counts_the_load_as_the_backup)
{
    const auto backup = doc(2);
    for (const auto& restoring :
         {session_data{"id", "", "/s/d.osr"}, session_data{"id", "/s/d.osr", "/s/d.osr"}}) {
        document_cache cache;
        cache.documents = cache.documents.set("/s/d.osr", backup);
        osr::util::thread_pool_workers pool{1};
        recording_context rec{pool};
        (void)document_cache_post_effect(load_document_ok_action{"/s/d.osr", backup}, cache,
                                         restoring)(rec.ctx());
        const auto sent = rec.dispatched();
        ASSERT_EQ(sent.size(), 2u) << restoring.original_path;
        const auto& r = std::get<restored_action>(
            std::get<recordable_action>(std::get<history_action>(sent[0])));
        EXPECT_EQ(r.path, restoring.original_path);
        // The copy in the cache is the backup itself when both paths agree.
        EXPECT_EQ(r.saved_document.has_value(), !restoring.original_path.empty());
    }
}

class restore_effect : public osr::test::temp_dir_test
{
};

TEST_F(restore_effect, loads_the_original_then_the_backup_at_the_originals_place)
{
    const auto backup = (tmp / "document.osrmelvador").string();
    osr::test::write_bytes(backup, "x");
    EXPECT_EQ(run(session_post_effect(restore_session_start_action{{"id", "/u/a.osr", backup}})),
              (std::vector<std::string>{"load /u/a.osr at /u/a.osr",
                                        "load " + backup + " at /u/a.osr", "session finish"}));
    EXPECT_EQ(run(session_post_effect(restore_session_start_action{{"id", "", backup}})),
              (std::vector<std::string>{"load " + backup + " at " + backup, "session finish"}));
}

TEST_F(restore_effect, a_missing_backup_only_ends_the_restore)
{
    osr::test::log_capture log;
    const auto backup = (tmp / "gone.osrmelvador").string();
    EXPECT_EQ(run(session_post_effect(restore_session_start_action{{"sid", "/u/a.osr", backup}})),
              (std::vector<std::string>{"session finish"}));
    EXPECT_TRUE(log.contains("warning couldn't restore last session sid: session backup file " +
                             backup + " doesn't exist"));
}

TEST(post_effects, other_session_actions_add_nothing)
{
    const std::vector<session_action> quiet{save_session_action{}, restore_session_action{},
                                            session_restored_action{}, session_finish_action{},
                                            cleanup_session_files_action{}};
    for (const auto& a : quiet)
        EXPECT_TRUE(session_post_effect(a).is_noop()) << a.index();
}

TEST(post_effects, the_session_save_carries_the_document_and_its_path)
{
    osr::util::thread_pool_workers pool{1};
    recording_context rec{pool};
    (void)save_current_session_effect(doc(4), "/u/a.osr")(rec.ctx());
    const auto sent = rec.dispatched_of<session_action>();
    ASSERT_EQ(sent.size(), 1u);
    const auto& save = std::get<save_session_action>(sent[0]);
    EXPECT_EQ(save.path, "/u/a.osr");
    EXPECT_EQ(save.document, doc(4));
}

// --- through the editor store, with real files ---------------------------------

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
        return std::make_unique<osr::test::app_store>(
            melvador_app{},
            [](melvador_app app, melvador_app_action a) {
                return update(std::move(app), std::move(a));
            },
            store::with_manual_event_loop{},
            store::make_deps(std::ref(workers), std::ref(osr::test::offline_http_client()), dirs,
                             params));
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

} // namespace

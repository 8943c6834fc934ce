/*
 * Checks what the post-effects for history, document cache and session actions dispatch, and which
 * actions get no effect at all. run() executes an effect in a recording context and lines() turns
 * the recorded actions into strings, so that a test compares content and order in one go. Where a
 * string would hide a detail, such as the documents inside a restored_action, the test makes its
 * own recording context and unpacks the action. No store is made here: the tests pass in by hand
 * the cache and the session under restore that a post-effect is to see.
 */
#include "osr/model/app/post_effects.hpp"

#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/offline_http_client.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;
namespace store = osr::store;
using osr::test::recording_context;

using osr::test::doc;

// What an effect dispatched, one line per action, in order.
std::vector<std::string> lines(const std::vector<melvador_app_action>& actions)
{
    std::vector<std::string> out;
    for (const auto& a : actions) {
        if (std::holds_alternative<save_current_session_action>(a.value)) {
            out.push_back("save current session");
        } else if (const auto* h = std::get_if<history_action>(&a.value)) {
            // Null when the history_action holds something else, such as an undo; that ends up as
            // the catch-all string instead of a description.
            const auto* r = std::get_if<recordable_action>(&h->value);
            out.push_back(r ? "record " + describe(*r, arrangement{}) : "other history action");
        } else if (const auto* s = std::get_if<session_action>(&a.value)) {
            // The suffix tells a save that carries a document from one that only names a path, so
            // an expected "save session /a.osr" also asserts that no document came along.
            if (const auto* save = std::get_if<save_session_action>(s))
                out.push_back("save session " + save->path +
                              (save->document ? " with document" : ""));
            else if (std::holds_alternative<session_restored_action>(*s))
                out.push_back("session restored");
            else if (std::holds_alternative<session_finish_action>(*s))
                out.push_back("session finish");
            else if (const auto* refused = std::get_if<restore_session_refused_action>(s))
                out.push_back("restore refused: " + refused->reason);
            else
                out.push_back("other session action");
        } else if (const auto* d = std::get_if<document_cache_action>(&a.value)) {
            const auto* load = std::get_if<load_document_action>(d);
            // Stays null both for a document action that is no load and for a load whose location
            // is not a file, so the two share the catch-all string below.
            const auto* at = load ? std::get_if<document_location_file>(&load->location) : nullptr;
            out.push_back(at ? "load " + load->path + " at " + at->path.string()
                             : "other document action");
        } else {
            out.push_back("other");
        }
    }
    return out;
}

// Each call has a context of its own, so the returned list is complete for that effect: an extra
// action fails a comparison just as a missing one does.
template <class E> std::vector<std::string> run(const E& effect)
{
    // Declared before the context that takes it, so it is destroyed after it.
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
    // The clear_action comes back here inside a record_action and must stay quiet: the bare
    // recordable_action sets off the save, not the clear as such.
    const std::vector<history_action> quiet{
        undo_action{},
        redo_action{},
        recordable_action{edit_action{arrangement_action{change_track_title_action{"x"}}}},
        record_action{recordable_action{clear_action{}}, {}},
        clear_history_action{},
    };
    for (const auto& a : quiet)
        EXPECT_TRUE(history_post_effect(a).is_noop()) << a.value.index();
}

TEST(post_effects, loads_and_saves_become_entries_then_session_saves)
{
    const document_cache cache;
    // With an empty cache and no session under restore the load is an ordinary one. The list fixes
    // the order too: first the history entry, then the session save.
    EXPECT_EQ(run(document_cache_post_effect(load_document_ok_action{"/a.osr", doc(1)}, cache, {})),
              (std::vector<std::string>{"record File loaded: /a.osr", "save session /a.osr"}));
    const session_data restoring{"id", "/o.osr", "/s/document.osrmelvador"};
    // A finished save gets the same answer with or without a restore under way; /b.osr is neither
    // of the restoring session's two paths.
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
        // The second pass has a restore under way, which changes the answer to a finished load but
        // must not give these actions one.
        EXPECT_TRUE(document_cache_post_effect(a, {}, restoring).is_noop()) << a.index();
    }
}

TEST(post_effects, during_a_restore_the_backup_is_restored_and_other_files_loaded)
{
    osr::test::log_capture log;
    const session_data restoring{"id", "/o.osr", "/s/document.osrmelvador"};
    const auto original = doc(1);
    const auto backup = doc(2);
    document_cache cache;
    // The restored_action checked at the end takes its saved_document from this cache entry, so
    // the original has to be there before the backup's load is handled.
    cache.documents = cache.documents.set("/o.osr", original);

    // The original is only cached.
    EXPECT_TRUE(
        document_cache_post_effect(load_document_ok_action{"/o.osr", original}, cache, restoring)
            .is_noop());
    // The effect was a no-op and was not run, so this line has to be logged while the post-effect
    // is being worked out.
    EXPECT_TRUE(log.contains("info restored original session document: /o.osr"));
    // A third file is the user's: recorded as any load, never lost.
    EXPECT_EQ(run(document_cache_post_effect(load_document_ok_action{"/c.osr", original}, cache,
                                             restoring)),
              (std::vector<std::string>{"record File loaded: /c.osr", "save session /c.osr"}));
    EXPECT_TRUE(log.contains("info loaded during a session restore, recorded: /c.osr"));

    // Not run(), since the recorded action itself is unpacked further down.
    osr::util::thread_pool_workers pool{1};
    recording_context rec{pool};
    (void)document_cache_post_effect(load_document_ok_action{restoring.backup_path, backup}, cache,
                                     restoring)(rec.ctx());
    EXPECT_TRUE(log.contains("info restored session backup document: /s/document.osrmelvador"));
    EXPECT_EQ(lines(rec.dispatched()),
              (std::vector<std::string>{"record Document restored: /o.osr", "session restored"}));
    // Kept in a variable because r below refers into it.
    const auto sent = rec.dispatched();
    const auto& r = std::get<restored_action>(
        std::get<recordable_action>(std::get<history_action>(sent[0].value).value).value);
    // The entry goes by the original's path although the backup was loaded, so the user's document
    // does not take on the session copy's path.
    EXPECT_EQ(r.path, "/o.osr");
    EXPECT_EQ(r.document, backup);
    EXPECT_EQ(r.saved_document, original);
}

TEST(post_effects, a_restore_without_original_or_with_one_path_counts_the_load_as_the_backup)
{
    const auto backup = doc(2);
    // In the first case the original path is empty, in the second it equals the backup path.
    // Either way a single load of /s/d.osr must finish the restore, not be taken for the original
    // and only cached.
    for (const auto& restoring :
         {session_data{"id", "", "/s/d.osr"}, session_data{"id", "/s/d.osr", "/s/d.osr"}}) {
        document_cache cache;
        // The same entry serves both cases, but only the second has an original path that finds
        // it: "" gives no saved_document, "/s/d.osr" gives one.
        cache.documents = cache.documents.set("/s/d.osr", backup);
        osr::util::thread_pool_workers pool{1};
        recording_context rec{pool};
        (void)document_cache_post_effect(load_document_ok_action{"/s/d.osr", backup}, cache,
                                         restoring)(rec.ctx());
        const auto sent = rec.dispatched();
        // Stops the test before sent[0] is read from a list that may be empty. The two actions are
        // the history entry and the end of the restore.
        ASSERT_EQ(sent.size(), 2u) << restoring.original_path;
        const auto& r = std::get<restored_action>(
            std::get<recordable_action>(std::get<history_action>(sent[0].value).value).value);
        EXPECT_EQ(r.path, restoring.original_path);
        // The copy in the cache is the backup itself when both paths agree.
        EXPECT_EQ(r.saved_document.has_value(), !restoring.original_path.empty());
    }
}

// Supplies a real directory, as the effect of restore_session_start_action depends on whether the
// backup file exists.
class restore_effect : public osr::test::temp_dir_test
{
};

TEST_F(restore_effect, loads_the_original_then_the_backup_at_the_originals_place)
{
    const auto backup = (tmp / "document.osrmelvador").string();
    // The file only has to exist: the loads are recorded, not carried out, so its content need not
    // be a document.
    osr::test::write_bytes(backup, "x");
    EXPECT_EQ(run(session_post_effect(restore_session_start_action{{"id", "/u/a.osr", backup}})),
              (std::vector<std::string>{"load /u/a.osr at /u/a.osr",
                                        "load " + backup + " at /u/a.osr", "session finish"}));
    // Without an original there is one load instead of two, and the backup's own path serves as
    // its location.
    EXPECT_EQ(run(session_post_effect(restore_session_start_action{{"id", "", backup}})),
              (std::vector<std::string>{"load " + backup + " at " + backup, "session finish"}));
}

TEST_F(restore_effect, a_missing_backup_only_ends_the_restore_with_its_reason)
{
    osr::test::log_capture log;
    const auto backup = (tmp / "gone.osrmelvador").string();
    // The original is not loaded either, although the session names it. The finish still follows
    // the refusal, so that the restore comes to an end.
    EXPECT_EQ(run(session_post_effect(restore_session_start_action{{"sid", "/u/a.osr", backup}})),
              (std::vector<std::string>{"restore refused: session backup file " + backup +
                                            " doesn't exist",
                                        "session finish"}));
    // The log line adds the session's id, "sid", which the reason in the action leaves out.
    EXPECT_TRUE(log.contains("warning couldn't restore last session sid: session backup file " +
                             backup + " doesn't exist"));
}

TEST(post_effects, other_session_actions_add_nothing)
{
    // The list leaves out restore_session_start_action, the one session action that gets an effect
    // in the tests above.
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
    // Unlike the session saves that follow a load or a save, this one has to bring the document
    // along.
    EXPECT_EQ(save.document, doc(4));
}

} // namespace

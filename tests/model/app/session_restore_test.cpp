// A restore of the last session against the documents the user opens, makes
// and edits around it, with real files: whatever the user has before the
// restore takes effect stays, and every restore ends restored, given way or
// refused, with its future complete. The pool holds every task until the
// test lets it run, so each order of the race is played on purpose.

#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

using osr::test::doc;

const char* name(restore_request r)
{
    switch (r) {
    case restore_request::none:
        return "none";
    case restore_request::asked:
        return "asked";
    case restore_request::given_way:
        return "given way";
    case restore_request::started:
        return "started";
    case restore_request::restored:
        return "restored";
    case restore_request::refused:
        return "refused";
    }
    return "?";
}

// The last session holds an edited working copy (seed 4) of u/song
// (seed 3); the user's other document is u/other (seed 5).
class restore_around_open : public osr::test::temp_dir_test
{
protected:
    app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
    session_params params{session_id{1, 1}, session_id{2, 2}};
    const std::string original = write_doc("u/song.osrmelvador", 3);
    const std::string other = write_doc("u/other.osrmelvador", 5);
    const std::string copy = write_last_session();

    std::string write_doc(const std::string& file, std::uint32_t seed)
    {
        const auto path = (tmp / file).string();
        fs::create_directories(fs::path{path}.parent_path());
        (void)save_document(path, doc(seed), {}, document_location_none{});
        return path;
    }

    std::string write_last_session()
    {
        const auto dir = current_session_dir(dirs, session_params{{}, params.last_session_id});
        fs::create_directories(dir);
        const auto path = fs::absolute(dir / "document.osrmelvador").string();
        (void)save_document(path, doc(4), {}, document_location_none{});
        osr::test::write_bytes(dir / "session.json",
                               session_data_to_json({"last", original, path}));
        return path;
    }
};

// One run of the editor's store over a pool that holds every task until the
// test runs it.
struct restore_run
{
    osr::util::thread_pool_workers pool{1};
    osr::test::gated_workers gated{pool};
    std::unique_ptr<osr::test::app_store> store;
    std::set<std::size_t> released;
    std::shared_ptr<std::atomic<bool>> restore_done;

    restore_run(const app_dirs& dirs, const session_params& params)
        : store{osr::test::make_app_store(gated, dirs, params)}
    {
    }

    const melvador_app& app() const { return store->get(); }
    void restore()
    {
        restore_done = std::make_shared<std::atomic<bool>>(false);
        store->dispatch(session_action{restore_session_action{}}).then([done = restore_done] {
            *done = true;
        });
    }
    void open(const std::string& path) { store->dispatch(load_action{path}); }
    void edit()
    {
        store->dispatch(history_action{
            recordable_action{edit_action{arrangement_action{change_bpm_action{97, {}}}}}});
    }
    // Runs the i-th task the pool was handed.
    void release(std::size_t i)
    {
        released.insert(i);
        gated.release(i);
    }
    // Runs the tasks not run yet in the order they came, and those they post.
    void release_rest()
    {
        for (std::size_t i = 0; i < gated.held(); ++i)
            if (!released.count(i))
                release(i);
    }
};

struct restore_row
{
    const char* name;
    std::function<void(restore_run&)> play;
    // What the user sees at the end: the document's path (empty: one never
    // saved), whose arrangement it holds (0: the default one), whether it
    // carries the edit, the restore's end and what the log says of it.
    std::string path;
    std::uint32_t seed;
    bool edited;
    restore_request request;
    std::string said;
};

TEST_F(restore_around_open, what_the_user_has_before_the_restore_takes_effect_stays)
{
    using R = restore_run;
    const std::string gives_way = "info the session restore gives way to ";
    const std::string restored = "info restored session backup document: " + copy;
    const std::vector<restore_row> rows{
        {"opened and waited for, then the restore",
         [&](R& r) {
             r.open(other);
             r.release_rest();
             r.restore();
         },
         other, 5, false, restore_request::given_way, gives_way + other},
        {"opened, edited and waited for, then the restore",
         [&](R& r) {
             r.open(other);
             r.release_rest();
             r.edit();
             r.restore();
         },
         other, 5, true, restore_request::given_way, gives_way + other},
        {"opened, not waited for: the record is read first",
         [&](R& r) {
             r.open(other);
             r.restore();
             r.release(1);
         },
         other, 5, false, restore_request::given_way, gives_way + other},
        {"opened, not waited for: the open and its session save end first",
         [&](R& r) {
             r.open(other);
             r.restore();
             r.release(0);
             r.release(2);
             r.release(1);
         },
         other, 5, false, restore_request::given_way, gives_way + other},
        {"opened, not waited for: the record arrives while the open's session save runs",
         [&](R& r) {
             r.open(other);
             r.restore();
             r.release(0);
             r.release(1);
         },
         other, 5, false, restore_request::given_way, gives_way + other},
        {"opened once the restore was asked for",
         [&](R& r) {
             r.restore();
             r.open(other);
         },
         other, 5, false, restore_request::given_way, gives_way + other},
        {"opened while the restore loads its documents",
         [&](R& r) {
             r.restore();
             r.release(0); // the record: the restore loads the original
             r.open(other);
         },
         other, 5, false, restore_request::given_way, gives_way + other},
        {"edited while the restore loads its documents",
         [&](R& r) {
             r.restore();
             r.release(0);
             r.edit();
         },
         "", 0, true, restore_request::given_way, gives_way + "the document being edited"},
        {"a new document made before the restore",
         [&](R& r) {
             r.store->dispatch(
                 history_action{recordable_action{clear_action{osr::util::random_engine{9}}}});
             r.release_rest();
             r.restore();
         },
         "", 9, false, restore_request::given_way, gives_way + "the document being edited"},
        {"restored, nothing opened", [&](R& r) { r.restore(); }, original, 4, true,
         restore_request::restored, restored},
        {"opened after the restore, waited for",
         [&](R& r) {
             r.restore();
             r.release_rest();
             r.open(other);
         },
         other, 5, false, restore_request::restored, restored},
        {"opened and edited after the restore, waited for",
         [&](R& r) {
             r.restore();
             r.release_rest();
             r.open(other);
             r.release_rest();
             r.edit();
         },
         other, 5, true, restore_request::restored, restored},
        {"the record arrives while a document loads through the cache alone",
         [&](R& r) {
             r.store->dispatch(document_cache_action{load_document_action{other, {}}});
             r.restore();
             r.release(1);
         },
         other, 5, false, restore_request::refused,
         "warning couldn't restore last session last: a document is being loaded or saved"},
        {"the record arrives while the session is being saved, nothing open",
         [&](R& r) {
             r.store->dispatch(save_current_session_action{});
             r.restore();
             r.release(1);
         },
         "", 0, false, restore_request::refused,
         "warning couldn't restore last session last: the session is being saved"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        osr::test::log_capture log;
        restore_run r{dirs, params};
        row.play(r);
        r.release_rest();
        const auto& app = r.app();
        ASSERT_TRUE(r.restore_done);
        EXPECT_TRUE(*r.restore_done);
        EXPECT_STREQ(name(app.session.request), name(row.request)) << app.session.reason;
        EXPECT_FALSE(app.session.busy);
        EXPECT_FALSE(app.session.held);
        // Refused with nothing open: nothing is.
        ASSERT_EQ(app.history.entries.empty(), row.path.empty() && !row.seed && !row.edited);
        EXPECT_EQ(current_file_path(app.history), row.path);
        const auto shown = current_arrangement(app.history);
        if (row.seed != 0) {
            EXPECT_EQ(shown.id, doc(row.seed).arrangement.id);
        }
        EXPECT_EQ(shown.bpm == 97.0, row.edited && row.seed != 4);
        EXPECT_EQ(is_dirty(app), row.edited);
        EXPECT_TRUE(log.contains(row.said)) << log.text();
        if (row.request == restore_request::refused) {
            EXPECT_NE(app.session.reason, "");
        }
        if (row.request != restore_request::restored) {
            EXPECT_FALSE(log.contains(restored)) << log.text();
        }
    }
}

} // namespace

// A document is clean only while it equals what its file last loaded or
// saved successfully: opening its own file again after the file was deleted
// or spoilt (as from a list of recent files) fails and never makes it clean,
// nor does a restore whose file is gone. Real files, a real pool.

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

using osr::test::doc;

// An edit hours after the one before it: it never merges into that one.
history_action tempo(double bpm)
{
    static int hours = 0;
    const history_time later{std::chrono::system_clock::now() + std::chrono::hours{++hours}};
    return history_action{
        record_action{edit_action{arrangement_action{change_bpm_action{bpm, {}}}}, later}};
}

enum class harm { deleted, spoilt };

void harm_file(const std::string& path, harm h)
{
    if (h == harm::deleted)
        fs::remove(path);
    else
        osr::test::write_bytes(path, "{ not a document");
}

bool has_notice(const melvador_app& app, const std::string& text)
{
    for (const auto& m : app.messenger.messages)
        if (m.kind == message_notice && m.text == text)
            return true;
    return false;
}

struct reopen_row
{
    const char* name;
    bool edit_before_save; // edited and saved before the file is harmed
    bool edit_after_save;  // edited after that save (or after the open, without one)
    harm how;
    bool dirty;
};

TEST(dirty_after_failed_open, opening_the_documents_own_spoilt_or_deleted_file_never_cleans_it)
{
    const std::vector<reopen_row> rows{
        {"edited, deleted, opened again", false, true, harm::deleted, true},
        {"edited, spoilt, opened again", false, true, harm::spoilt, true},
        {"only opened, deleted, opened again", false, false, harm::deleted, false},
        {"edited and saved, spoilt, opened again", true, false, harm::spoilt, false},
        {"saved, edited again, deleted, opened again", true, true, harm::deleted, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        osr::test::temp_dir tmp;
        const auto song = (tmp.path() / "song.osrmelvador").string();
        (void)save_document(song, doc(3), {}, document_location_none{});
        osr::test::settling_workers pool;
        auto s = osr::test::make_app_store(
            pool, app_dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()});
        s->dispatch(load_action{song});
        ASSERT_TRUE(pool.settle());
        double bpm = doc(3).arrangement.bpm;
        if (row.edit_before_save) {
            s->dispatch(tempo(bpm = 96));
            s->dispatch(save_action{song});
            ASSERT_TRUE(pool.settle());
            ASSERT_FALSE(is_dirty(s->get()));
        }
        if (row.edit_after_save)
            s->dispatch(tempo(bpm = 97));
        ASSERT_EQ(is_dirty(s->get()), row.edit_after_save);

        harm_file(song, row.how);
        s->dispatch(load_action{song});
        ASSERT_TRUE(pool.settle());
        const auto& app = s->get();
        EXPECT_TRUE(has_notice(app, "Could not load document: " + song));
        EXPECT_EQ(current_file_path(app.history), song);
        EXPECT_EQ(current_arrangement(app.history).bpm, bpm);
        EXPECT_EQ(is_dirty(app), row.dirty);
        if (row.edit_before_save && row.edit_after_save) {
            // Back to what was saved: clean again.
            s->dispatch(history_action{undo_action{}});
            ASSERT_EQ(current_arrangement(s->get().history).bpm, 96.0);
            EXPECT_FALSE(is_dirty(s->get()));
        }
    }
}

// A session restored after the user's file was deleted: no file holds what
// comes back, edited or not, so it comes back dirty.
TEST(dirty_after_failed_open, a_restore_whose_file_is_gone_comes_back_dirty)
{
    for (const bool edited : {true, false}) {
        for (const bool gone : {true, false}) {
            SCOPED_TRACE(std::string(edited ? "edited" : "only opened") +
                         (gone ? ", file deleted" : ", file there"));
            osr::test::temp_dir tmp;
            const app_dirs dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()};
            const session_id first{1, 1}, second{2, 2};
            const auto song = (tmp.path() / "song.osrmelvador").string();
            (void)save_document(song, doc(3), {}, document_location_none{});
            osr::test::settling_workers pool;
            {
                auto run1 =
                    osr::test::make_app_store(pool, dirs, session_params{session_id{}, first});
                run1->dispatch(load_action{song});
                ASSERT_TRUE(pool.settle());
                if (edited) {
                    run1->dispatch(tempo(97));
                    run1->dispatch(save_current_session_action{});
                    ASSERT_TRUE(pool.settle());
                }
            }
            if (gone)
                fs::remove(song);
            auto run2 = osr::test::make_app_store(pool, dirs, session_params{first, second});
            run2->dispatch(session_action{restore_session_action{}});
            ASSERT_TRUE(pool.settle());
            const auto& app = run2->get();
            EXPECT_EQ(app.session.request, restore_request::restored);
            EXPECT_EQ(current_file_path(app.history), song);
            EXPECT_EQ(current_arrangement(app.history).bpm, edited ? 97.0 : doc(3).arrangement.bpm);
            EXPECT_EQ(is_dirty(app), edited || gone);
        }
    }
}

} // namespace

// Saves asked for one after the other through the editor's store, as a host
// that quits once its Save's future completes does it: by then the file it
// asked for is written, whatever other save ran before it.

#include "osr/format/load_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

struct seen_at_end
{
    std::mutex mutex;
    bool ended = false;
    double bpm = 0; // of the file the last save names, read as its future completed
    std::string error;
};

TEST(queued_saves, the_last_future_completes_once_its_file_is_written)
{
    const struct
    {
        const char* what;
        const char* first; // "session": the session's autosave; else the file name
        const char* last;
    } rows[] = {
        {"Save pressed twice", "song.osrmelvador", "song.osrmelvador"},
        {"an autosave to its own file, then the user's Save", "autosave.osrmelvador",
         "song.osrmelvador"},
        {"an autosave of the session, then the user's Save", "session", "song.osrmelvador"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        osr::test::temp_dir tmp;
        // One thread, held until every save has been asked for: the first
        // save runs while the last one is asked for.
        osr::test::settling_workers pool{1};
        std::promise<void> go;
        pool.post([gate = go.get_future().share()] { gate.wait(); });
        session_params params;
        params.current_session_id = session_id{7, 7};
        auto s = osr::test::make_app_store(
            pool, app_dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()},
            params);
        s->dispatch(
            history_action{record_action{edit_action{arrangement_action{change_bpm_action{96, {}}}},
                                         history_time{std::chrono::system_clock::now()}}});
        ASSERT_TRUE(is_dirty(s->get()));

        const auto last = (tmp.path() / row.last).string();
        if (std::string{row.first} == "session")
            s->dispatch(save_current_session_action{});
        else
            s->dispatch(save_action{(tmp.path() / row.first).string()});
        auto seen = std::make_shared<seen_at_end>();
        s->dispatch(save_action{last}).then([seen, last] {
            std::lock_guard lock{seen->mutex};
            seen->ended = true;
            try {
                seen->bpm = load_document(last, {}).arrangement.bpm;
            } catch (const std::exception& e) {
                seen->error = e.what();
            }
        });
        {
            std::lock_guard lock{seen->mutex};
            EXPECT_FALSE(seen->ended);
        }
        go.set_value();
        ASSERT_TRUE(pool.settle());
        std::lock_guard lock{seen->mutex};
        EXPECT_TRUE(seen->ended);
        EXPECT_EQ(seen->error, "");
        EXPECT_EQ(seen->bpm, 96);
        EXPECT_FALSE(is_dirty(s->get()));
    }
}

} // namespace

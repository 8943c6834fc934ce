// The restore of the last session racing an open that was dispatched just
// before it, on a real pool of one thread, many times: whichever task ends
// first, the open wins, and the restore ends given way with its future done.

#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

using osr::test::doc;

TEST(restore_concurrency, an_open_dispatched_just_before_the_restore_always_wins)
{
    osr::test::temp_dir tmp;
    const app_dirs dirs{(tmp.path() / "config").string(), (tmp.path() / "data").string()};
    const session_params params{session_id{1, 1}, session_id{2, 2}};
    const auto song = (tmp.path() / "song.osrmelvador").string();
    const auto other = (tmp.path() / "other.osrmelvador").string();
    (void)save_document(song, doc(3), {}, document_location_none{});
    (void)save_document(other, doc(5), {}, document_location_none{});
    const auto dir = current_session_dir(dirs, session_params{{}, params.last_session_id});
    fs::create_directories(dir);
    const auto copy = fs::absolute(dir / "document.osrmelvador").string();
    (void)save_document(copy, doc(4), {}, document_location_none{});
    osr::test::write_bytes(dir / "session.json", session_data_to_json({"last", song, copy}));

    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE(run);
        osr::test::settling_workers pool{1};
        auto s = osr::test::make_app_store(pool, dirs, params);
        auto done = std::make_shared<std::atomic<bool>>(false);
        s->dispatch(load_action{other});
        s->dispatch(session_action{restore_session_action{}}).then([done] { *done = true; });
        ASSERT_TRUE(pool.settle());
        const auto& app = s->get();
        EXPECT_TRUE(*done);
        EXPECT_EQ(app.session.request, restore_request::given_way);
        EXPECT_FALSE(app.session.busy);
        EXPECT_EQ(current_file_path(app.history), other);
        EXPECT_EQ(current_arrangement(app.history).id, doc(5).arrangement.id);
        EXPECT_FALSE(is_dirty(app));
    }
}

} // namespace

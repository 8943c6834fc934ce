// The restore of the last session racing the opens and new documents of a
// host that does not wait, on a real pool pinned with the test to one core,
// where the races show: an open dispatched just before the restore wins; one
// dispatched 0 to 100 ms after it either wins (the restore gives way and
// holds its session back) or replaces the restored document, which stays in
// the history and is held back too; an open that fails never makes the
// restore give way, and says why when it came before the restore ended. The
// crashed session's work is never out of reach, in this run or at the next
// start.

#include "osr/format/save_document.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/documents/document_cache.hpp"
#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

using osr::test::doc;

constexpr double crashed_bpm = 91.0;

// Pins the calling thread, and the threads it starts meanwhile, to the first
// core it may run on; the old set comes back at the end of the scope.
class on_one_core
{
public:
    on_one_core()
    {
        pinned_ = sched_getaffinity(0, sizeof(old_), &old_) == 0;
        if (!pinned_)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &old_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    on_one_core(const on_one_core&) = delete;
    on_one_core& operator=(const on_one_core&) = delete;
    ~on_one_core()
    {
        if (pinned_)
            (void)sched_setaffinity(0, sizeof(old_), &old_);
    }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t old_{};
    bool pinned_ = false;
};

bool holds_crashed_work(const history& h)
{
    for (const auto& e : h.entries)
        if (e.arrangement.id == doc(3).arrangement.id && e.arrangement.bpm == crashed_bpm)
            return true;
    return false;
}

// The last session (1) holds `first` (seed 3) edited to 91 bpm and never
// saved; `second` is seed 5. Runs are session 2, the next start session 3.
class restore_race : public osr::test::temp_dir_test
{
protected:
    app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
    session_params run{session_id{1, 1}, session_id{2, 2}};
    session_params next{session_id{2, 2}, session_id{3, 3}};
    const std::string first = write_doc("first.osrmelvador", 3);
    const std::string second = write_doc("second.osrmelvador", 5);
    const std::string copy = write_last_session();

    std::string write_doc(const std::string& name, std::uint32_t seed)
    {
        const auto path = (tmp / name).string();
        (void)save_document(path, doc(seed), {}, document_location_none{});
        return path;
    }
    std::string write_last_session()
    {
        const auto dir = current_session_dir(dirs, session_params{{}, run.last_session_id});
        fs::create_directories(dir);
        const auto path = fs::absolute(dir / "document.osrmelvador").string();
        auto edited = doc(3);
        edited.arrangement.bpm = crashed_bpm;
        (void)save_document(path, edited, {}, document_location_file{first});
        osr::test::write_bytes(
            dir / "session.json",
            session_data_to_json({osr::util::uuid_to_string(run.last_session_id), first, path}));
        return path;
    }
    // This run's and the next start's session folders go, for the next round.
    void forget_runs()
    {
        fs::remove_all(current_session_dir(dirs, run));
        fs::remove_all(current_session_dir(dirs, next));
    }
};

TEST_F(restore_race, an_open_dispatched_just_before_the_restore_always_wins)
{
    on_one_core core;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        osr::test::settling_workers pool{1};
        auto s = osr::test::make_app_store(pool, dirs, run);
        auto done = std::make_shared<std::atomic<bool>>(false);
        s->dispatch(load_action{second});
        s->dispatch(session_action{restore_session_action{}}).then([done] { *done = true; });
        ASSERT_TRUE(pool.settle());
        const auto& app = s->get();
        EXPECT_TRUE(*done);
        EXPECT_EQ(app.session.request, restore_request::given_way);
        EXPECT_EQ(app.session.held_back, run.last_session_id);
        EXPECT_FALSE(app.session.busy);
        EXPECT_EQ(current_file_path(app.history), second);
        EXPECT_EQ(current_arrangement(app.history).id, doc(5).arrangement.id);
        EXPECT_FALSE(is_dirty(app));
        s.reset();
        forget_runs();
    }
}

// Whether the store took the open of `path` before the restore ended (held
// while the restore ran, or noted before it took effect), as its state shows
// right after the open: an open taken so that fails is the restore's reason.
class open_taken
{
public:
    open_taken(osr::test::app_store& s, const std::string& path)
        : path_{path}, key_{document_cache_key(path).value_or(path)},
          watch_{s[&melvador_app::session].watch([this](const session& v) { see(v); })}
    {
    }
    bool seen() const { return seen_; }
    bool before_the_restore_ended() const { return before_; }

private:
    void see(const session& v)
    {
        if (seen_ || !((v.held && v.held->path == path_) || (v.opened && v.opened->path == key_)))
            return;
        before_ = v.request == restore_request::none || v.request == restore_request::asked ||
                  v.request == restore_request::started || !v.restoring.is_nil();
        seen_ = true;
    }

    std::string path_;
    std::string key_;
    std::atomic<bool> seen_{false};
    std::atomic<bool> before_{false};
    osr::store::connection watch_;
};

// The host opens a file, opens one that does not open, or makes a new
// document some milliseconds after it dispatched the restore, waiting for
// neither; then the program ends and starts again. What the user sees is the
// newcomer, or the restored work with the reason of the open that failed;
// the crashed work is in the history or held back, and the next start offers
// it.
TEST_F(restore_race, a_newcomer_soon_after_the_restore_leaves_the_crashed_work_in_reach)
{
    on_one_core core;
    EXPECT_TRUE(core.pinned());
    const auto garbage = (tmp / "garbage.osrmelvador").string();
    osr::test::write_bytes(garbage, "{ not a document");
    const auto missing = (tmp / "missing.osrmelvador").string();
    // The newcomer: a file to open (an empty path names none), and whether
    // it opens, or a new document.
    struct newcomer
    {
        std::string path;
        bool opens;
        bool made = false;
    };
    for (const auto& c :
         {newcomer{second, true}, newcomer{garbage, false}, newcomer{missing, false},
          newcomer{"", false}, newcomer{"", true, true}}) {
        for (const int ms : {0, 1, 2, 3, 5, 8, 12, 20, 30, 50, 100}) {
            SCOPED_TRACE(testing::Message() << (c.made           ? "a new document"
                                                : c.path.empty() ? "an empty path"
                                                                 : c.path)
                                            << " after " << ms << " ms");
            // What the user has at the end, which the next start restores.
            const bool fails = !c.opens;
            const std::string shown = fails ? first : c.path;
            {
                osr::test::settling_workers pool{1};
                auto s = osr::test::make_app_store(pool, dirs, run);
                std::optional<open_taken> taken;
                if (fails)
                    taken.emplace(*s, c.path);
                auto done = std::make_shared<std::atomic<bool>>(false);
                s->dispatch(session_action{restore_session_action{}}).then([done] {
                    *done = true;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds{ms});
                if (c.made)
                    s->dispatch(history_action{
                        recordable_action{clear_action{osr::util::random_engine{9}}}});
                else
                    s->dispatch(load_action{c.path});
                ASSERT_TRUE(pool.settle());
                const auto& app = s->get();
                EXPECT_TRUE(*done);
                EXPECT_FALSE(app.session.busy);
                EXPECT_FALSE(app.session.held);
                EXPECT_FALSE(app.session.held_back_unsaved);
                EXPECT_EQ(current_file_path(app.history), shown);
                if (fails) {
                    // The restore took effect; the reason names the open, when
                    // the open came before it ended.
                    EXPECT_EQ(app.session.request, restore_request::restored) << app.session.reason;
                    EXPECT_EQ(current_arrangement(app.history).bpm, crashed_bpm);
                    EXPECT_TRUE(is_dirty(app));
                    EXPECT_TRUE(app.session.held_back.is_nil());
                    ASSERT_TRUE(taken->seen());
                    if (taken->before_the_restore_ended()) {
                        const auto path = c.path.empty() ? std::string{"\"\""} : c.path;
                        EXPECT_EQ(app.session.reason.find(path + " did not open: "), 0u)
                            << app.session.reason;
                    } else {
                        EXPECT_EQ(app.session.reason, "");
                    }
                } else {
                    // The user sees what they opened or made, clean; the
                    // crashed work is held back, and in the history when the
                    // restore took effect first.
                    const auto seed = c.made ? 9u : 5u;
                    EXPECT_EQ(current_arrangement(app.history).id, doc(seed).arrangement.id);
                    EXPECT_FALSE(is_dirty(app));
                    EXPECT_EQ(app.session.held_back, run.last_session_id);
                    EXPECT_EQ(holds_crashed_work(app.history),
                              app.session.request == restore_request::restored)
                        << app.session.reason;
                }
                // The session's record names what it holds back.
                const auto record =
                    read_session_file(current_session_dir(dirs, run) / "session.json");
                EXPECT_EQ(record.held_back,
                          c.opens ? osr::util::uuid_to_string(run.last_session_id) : "");
            }
            // The next start restores what the user had, and offers what was
            // held back.
            osr::test::settling_workers pool{1};
            auto s = osr::test::make_app_store(pool, dirs, next);
            s->dispatch(session_action{restore_session_action{}});
            ASSERT_TRUE(pool.settle());
            EXPECT_EQ(s->get().session.request, restore_request::restored)
                << s->get().session.reason;
            EXPECT_EQ(current_file_path(s->get().history), shown);
            EXPECT_EQ(s->get().session.held_back == run.last_session_id, c.opens);
            if (c.opens) {
                s->dispatch(session_action{restore_session_action{}});
                ASSERT_TRUE(pool.settle());
                const auto& app = s->get();
                EXPECT_EQ(app.session.request, restore_request::restored) << app.session.reason;
                EXPECT_EQ(current_file_path(app.history), first);
                EXPECT_EQ(current_arrangement(app.history).bpm, crashed_bpm);
                EXPECT_TRUE(is_dirty(app));
                // What the next start restored first stays a jump away.
                bool kept = false;
                for (const auto& e : app.history.entries)
                    kept = kept || (e.file_path == shown &&
                                    e.arrangement.id == doc(c.made ? 9 : 5).arrangement.id);
                EXPECT_TRUE(kept);
            }
            s.reset();
            forget_runs();
        }
    }
}

// A moved file on the command line, a file of garbage or a folder, opened
// just before or just after the restore: the restore takes effect, and says
// what did not open.
TEST_F(restore_race, an_open_that_fails_never_makes_the_restore_give_way)
{
    on_one_core core;
    const auto garbage = (tmp / "garbage.osrmelvador").string();
    osr::test::write_bytes(garbage, "{ not a document");
    const auto folder = (tmp / "folder.osrmelvador").string();
    fs::create_directories(folder);
    const auto missing = (tmp / "missing.osrmelvador").string();
    for (const auto& failing : {missing, garbage, folder}) {
        for (const bool open_first : {true, false}) {
            for (int round = 0; round < 6; ++round) {
                SCOPED_TRACE(testing::Message()
                             << failing << (open_first ? ", opened first" : ", restore first")
                             << ", round " << round);
                osr::test::settling_workers pool{1};
                auto s = osr::test::make_app_store(pool, dirs, run);
                open_taken taken{*s, failing};
                const auto restore = [&] { s->dispatch(session_action{restore_session_action{}}); };
                if (!open_first)
                    restore();
                s->dispatch(load_action{failing});
                if (open_first)
                    restore();
                ASSERT_TRUE(pool.settle());
                const auto& app = s->get();
                EXPECT_EQ(app.session.request, restore_request::restored) << app.session.reason;
                EXPECT_TRUE(app.session.held_back.is_nil());
                EXPECT_EQ(current_file_path(app.history), first);
                EXPECT_EQ(current_arrangement(app.history).bpm, crashed_bpm);
                EXPECT_TRUE(is_dirty(app));
                // Taken before the restore ended, as it is here unless the
                // restore ran whole before the open came.
                ASSERT_TRUE(taken.seen());
                if (taken.before_the_restore_ended()) {
                    EXPECT_EQ(app.session.reason.find(failing + " did not open: "), 0u)
                        << app.session.reason;
                } else {
                    EXPECT_EQ(app.session.reason, "");
                }
                s.reset();
                forget_runs();
            }
        }
    }
}

} // namespace

// A restore of the last session against the documents the user opens, makes,
// edits and saves around it, with real files: whatever the user has before
// the restore takes effect stays, only an open or a save that succeeds makes
// the restore give way, the crashed session's work stays reachable (in this
// run's history, or held back for a restore asked again, at the next start
// too, and held back once something replaces it before it is saved or let
// go), and every restore ends restored, given way or refused, with its
// future complete and its reason. The pool holds every task until the test
// lets it run, so each order of the race is played on purpose.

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
#include <chrono>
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

// The crashed session's unsaved work: u/song (seed 3) at 91 bpm.
constexpr double crashed_bpm = 91.0;

bool holds_crashed_work(const history& h)
{
    for (const auto& e : h.entries)
        if (e.arrangement.id == doc(3).arrangement.id && e.arrangement.bpm == crashed_bpm)
            return true;
    return false;
}

// The last session holds u/song (seed 3) edited to 91 bpm and never saved;
// the user's other document is u/other (seed 5). The opens that fail name a
// missing file, a file of garbage and a folder.
class restore_around_open : public osr::test::temp_dir_test
{
protected:
    app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
    session_params params{session_id{1, 1}, session_id{2, 2}};
    const std::string original = write_doc("u/song.osrmelvador", 3);
    const std::string other = write_doc("u/other.osrmelvador", 5);
    const std::string copy = write_last_session();
    const std::string missing = (tmp / "u/missing.osrmelvador").string();
    const std::string garbage = write_garbage("u/garbage.osrmelvador");
    const std::string folder = make_folder("u/folder.osrmelvador");

    std::string write_doc(const std::string& file, std::uint32_t seed)
    {
        const auto path = (tmp / file).string();
        fs::create_directories(fs::path{path}.parent_path());
        (void)save_document(path, doc(seed), {}, document_location_none{});
        return path;
    }
    std::string write_garbage(const std::string& file)
    {
        osr::test::write_bytes(tmp / file, "{ not a document");
        return (tmp / file).string();
    }
    std::string make_folder(const std::string& file)
    {
        fs::create_directories(tmp / file);
        return (tmp / file).string();
    }

    std::string write_last_session()
    {
        const auto dir = current_session_dir(dirs, session_params{{}, params.last_session_id});
        fs::create_directories(dir);
        const auto path = fs::absolute(dir / "document.osrmelvador").string();
        auto edited = doc(3);
        edited.arrangement.bpm = crashed_bpm;
        (void)save_document(path, edited, {}, document_location_file{original});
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
    void save(const std::string& path) { store->dispatch(save_action{path}); }
    void edit()
    {
        store->dispatch(history_action{
            recordable_action{edit_action{arrangement_action{change_bpm_action{97, {}}}}}});
    }
    void new_document()
    {
        store->dispatch(
            history_action{recordable_action{clear_action{osr::util::random_engine{9}}}});
    }
    void jump(std::uint64_t entry) { store->dispatch(history_action{jump_action{entry}}); }
    void save_session() { store->dispatch(save_current_session_action{}); }
    void let_go() { store->dispatch(session_action{discard_held_back_session_action{}}); }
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

// Where the crashed session's work is at the end of the run: in the history,
// held back (the restore gave way), or both (restored, then replaced before
// it was saved or let go).
enum class work_is { in_history, held_back, replaced };

struct restore_row
{
    const char* name;
    std::function<void(restore_run&)> play;
    // What the user sees at the end: the document's path (empty: one never
    // saved), whose arrangement it holds (0: the default one), its tempo
    // (0: its own), whether it is dirty, the restore's end, what the log
    // says of it and where the crashed work is.
    std::string path;
    std::uint32_t seed;
    double bpm;
    bool dirty;
    restore_request request;
    std::string said;
    work_is work;
    // The beginning of the reason, when the restore has one.
    std::string reason{};
    // The tempo the next start restores, when it is not the one seen now.
    double next_bpm = 0;
};

// What the next start offers: the restore of this run's session, and with a
// session held back, what a restore asked for again brings back.
struct next_start
{
    restore_request request;
    std::string path;
    double bpm;
    bool holds_back_the_crashed_session;
    bool again_brings_back_the_crashed_work;
};

next_start start_again(const app_dirs& dirs, const session_params& run)
{
    osr::test::settling_workers pool{1};
    auto s = osr::test::make_app_store(pool, dirs,
                                       session_params{run.current_session_id, session_id{3, 3}});
    s->dispatch(session_action{restore_session_action{}});
    EXPECT_TRUE(pool.settle());
    next_start n{s->get().session.request, current_file_path(s->get().history),
                 current_arrangement(s->get().history).bpm,
                 s->get().session.held_back == run.last_session_id, false};
    if (n.holds_back_the_crashed_session) {
        // What that start restored first is replaced in turn: held back,
        // unless a file holds it.
        const bool first_unsaved = is_dirty(s->get());
        s->dispatch(session_action{restore_session_action{}});
        EXPECT_TRUE(pool.settle());
        const auto& app = s->get();
        EXPECT_EQ(app.session.request, restore_request::restored) << app.session.reason;
        n.again_brings_back_the_crashed_work =
            current_arrangement(app.history).bpm == crashed_bpm && holds_crashed_work(app.history);
        EXPECT_EQ(app.session.held_back, first_unsaved ? run.current_session_id : session_id{});
    }
    return n;
}

// Plays each row in a run of its own, then the next start's restore;
// `names` titles the rows without a name, in order.
void play(const app_dirs& dirs, const session_params& params, const std::string& copy,
          const std::vector<restore_row>& rows, const std::vector<std::string>& names = {})
{
    const std::string restored = "info restored session backup document: " + copy;
    std::size_t n = 0;
    for (const auto& row : rows) {
        const std::string title = row.name ? row.name : names[n++];
        SCOPED_TRACE(title);
        osr::test::log_capture log;
        next_start next{};
        {
            restore_run r{dirs, params};
            row.play(r);
            r.release_rest();
            const auto& app = r.app();
            ASSERT_TRUE(r.restore_done);
            EXPECT_TRUE(*r.restore_done);
            EXPECT_STREQ(name(app.session.request), name(row.request)) << app.session.reason;
            EXPECT_FALSE(app.session.busy);
            EXPECT_FALSE(app.session.held);
            EXPECT_FALSE(app.session.waiting);
            EXPECT_EQ(current_file_path(app.history), row.path);
            const auto shown = current_arrangement(app.history);
            EXPECT_EQ(shown.id, row.seed ? doc(row.seed).arrangement.id : arrangement{}.id);
            if (row.bpm != 0) {
                EXPECT_EQ(shown.bpm, row.bpm);
            } else {
                EXPECT_EQ(shown.bpm, (row.seed ? doc(row.seed).arrangement : arrangement{}).bpm);
            }
            EXPECT_EQ(is_dirty(app), row.dirty);
            EXPECT_TRUE(log.contains(row.said)) << log.text();
            if (row.request != restore_request::restored) {
                EXPECT_FALSE(log.contains(restored)) << log.text();
            }
            EXPECT_TRUE(app.session.reason.starts_with(row.reason)) << app.session.reason;
            if (row.reason.empty() && row.request == restore_request::restored) {
                EXPECT_EQ(app.session.reason, "");
            }
            // The crashed session's work is never out of reach: in the
            // history, held back and named by this session's record, or both.
            EXPECT_EQ(holds_crashed_work(app.history), row.work != work_is::held_back);
            EXPECT_EQ(app.session.held_back == params.last_session_id,
                      row.work != work_is::in_history);
            EXPECT_FALSE(app.session.held_back_unsaved);
            next = start_again(dirs, params);
        }
        // The next start restores what the user had, and offers the work
        // that was held back.
        EXPECT_EQ(next.request, restore_request::restored);
        EXPECT_EQ(next.path, row.path);
        EXPECT_EQ(next.bpm, row.next_bpm != 0 ? row.next_bpm
                            : row.bpm != 0
                                ? row.bpm
                                : (row.seed ? doc(row.seed).arrangement : arrangement{}).bpm);
        EXPECT_EQ(next.holds_back_the_crashed_session, row.work != work_is::in_history);
        EXPECT_EQ(next.again_brings_back_the_crashed_work, row.work != work_is::in_history);
        fs::remove_all(current_session_dir(dirs, params));
        fs::remove_all(current_session_dir(dirs, session_params{{}, session_id{3, 3}}));
    }
}

TEST_F(restore_around_open, what_the_user_has_before_the_restore_takes_effect_stays)
{
    using R = restore_run;
    const std::string gives_way = "info the session restore gives way to ";
    const std::string restored = "info restored session backup document: " + copy;
    const auto untitled = (tmp / "u/untitled.osrmelvador").string();
    const auto unsavable = original + "/untitled.osrmelvador"; // under a file
    std::vector<restore_row> rows{
        {"opened and waited for, then the restore",
         [&](R& r) {
             r.open(other);
             r.release_rest();
             r.restore();
         },
         other, 5, 0, false, restore_request::given_way, gives_way + other, work_is::held_back},
        {"opened, edited and waited for, then the restore",
         [&](R& r) {
             r.open(other);
             r.release_rest();
             r.edit();
             r.restore();
         },
         other, 5, 97, true, restore_request::given_way, gives_way + other, work_is::held_back},
        {"opened, not waited for: the record is read first",
         [&](R& r) {
             r.open(other);
             r.restore();
             r.release(1);
         },
         other, 5, 0, false, restore_request::given_way, gives_way + other, work_is::held_back},
        {"opened, not waited for: the open and its session save end first",
         [&](R& r) {
             r.open(other);
             r.restore();
             r.release(0);
             r.release(2);
             r.release(1);
         },
         other, 5, 0, false, restore_request::given_way, gives_way + other, work_is::held_back},
        {"opened, not waited for: the record arrives while the open's session save runs",
         [&](R& r) {
             r.open(other);
             r.restore();
             r.release(0);
             r.release(1);
         },
         other, 5, 0, false, restore_request::given_way, gives_way + other, work_is::held_back},
        {"opened once the restore was asked for",
         [&](R& r) {
             r.restore();
             r.open(other);
         },
         other, 5, 0, false, restore_request::given_way, gives_way + other, work_is::held_back},
        {"opened while the restore loads its documents: it opens after, over the restored one",
         [&](R& r) {
             r.restore();
             r.release(0); // the record: the restore loads the original
             r.open(other);
         },
         other, 5, 0, false, restore_request::restored, restored, work_is::replaced},
        {"edited while the restore loads its documents",
         [&](R& r) {
             r.restore();
             r.release(0);
             r.edit();
         },
         "", 0, 97, true, restore_request::given_way, gives_way + "the document being edited",
         work_is::held_back},
        {"a new document made before the restore",
         [&](R& r) {
             r.store->dispatch(
                 history_action{recordable_action{clear_action{osr::util::random_engine{9}}}});
             r.release_rest();
             r.restore();
         },
         "", 9, 0, false, restore_request::given_way, gives_way + "the document being edited",
         work_is::held_back},
        {"restored, nothing opened", [&](R& r) { r.restore(); }, original, 3, crashed_bpm, true,
         restore_request::restored, restored, work_is::in_history},
        {"opened after the restore, waited for",
         [&](R& r) {
             r.restore();
             r.release_rest();
             r.open(other);
         },
         other, 5, 0, false, restore_request::restored, restored, work_is::replaced},
        {"opened and edited after the restore, waited for",
         [&](R& r) {
             r.restore();
             r.release_rest();
             r.open(other);
             r.release_rest();
             r.edit();
         },
         other, 5, 97, true, restore_request::restored, restored, work_is::replaced, "",
         doc(5).arrangement.bpm}, // no session save after the edit
        {"the record arrives while a document loads through the cache alone",
         [&](R& r) {
             r.store->dispatch(document_cache_action{load_document_action{other, {}}});
             r.restore();
             r.release(1);
         },
         other, 5, 0, false, restore_request::given_way, gives_way + other, work_is::held_back},
        {"the record arrives while the session is being saved, nothing open",
         [&](R& r) {
             r.store->dispatch(save_current_session_action{});
             r.restore();
             r.release(1);
         },
         original, 3, crashed_bpm, true, restore_request::restored, restored, work_is::in_history},
        // The untitled document the host shows, saved alongside the restore.
        {"the untitled document saved, then the restore, the record read first",
         [&](R& r) {
             r.save(untitled);
             r.restore();
             r.release(1);
         },
         untitled, 0, 0, false, restore_request::given_way, gives_way + untitled,
         work_is::held_back},
        {"the untitled document saved and waited for, then the restore",
         [&](R& r) {
             r.save(untitled);
             r.release_rest();
             r.restore();
         },
         untitled, 0, 0, false, restore_request::given_way, gives_way + untitled,
         work_is::held_back},
        {"the untitled document saved while the restore loads its documents",
         [&](R& r) {
             r.restore();
             r.release(0);
             r.save(untitled);
         },
         untitled, 0, 0, false, restore_request::given_way, gives_way + untitled,
         work_is::held_back},
        {"the untitled document's save fails alongside the restore",
         [&](R& r) {
             r.save(unsavable);
             r.restore();
             r.release(1);
         },
         original, 3, crashed_bpm, true, restore_request::restored, restored, work_is::in_history},
    };
    // An open that fails never makes the restore give way, in either order,
    // nor one asked for again; an empty path names no file and fails at once.
    std::vector<std::string> names;
    const auto gives_way_to_the_other = [&](R& r) {
        r.open(other);
        r.release_rest();
        r.restore();
        r.release_rest();
    };
    for (const auto& failing : {missing, garbage, folder, std::string{}}) {
        const auto name =
            failing.empty() ? std::string{"an empty path"} : fs::path{failing}.filename().string();
        const auto did_not_open = (failing.empty() ? "\"\"" : failing) + " did not open: ";
        const auto add = [&](std::string what, std::function<void(R&)> play, std::string why) {
            rows.push_back({nullptr, std::move(play), original, 3, crashed_bpm, true,
                            restore_request::restored, restored, work_is::in_history,
                            std::move(why)});
            names.push_back(name + ": " + what);
        };
        add(
            "opened and failed, then the restore",
            [&, failing](R& r) {
                r.open(failing);
                r.release_rest();
                r.restore();
            },
            did_not_open);
        // The record is the last task; an empty path's open has none.
        add(
            "opened, not waited for: the record is read first",
            [&, failing](R& r) {
                r.open(failing);
                r.restore();
                r.release(r.gated.held() - 1);
            },
            did_not_open);
        add(
            "opened, not waited for: the open fails first",
            [&, failing](R& r) {
                r.open(failing);
                r.restore();
                for (std::size_t i = 0; i < r.gated.held(); ++i)
                    r.release(i);
            },
            did_not_open);
        add(
            "opened once the restore was asked for",
            [&, failing](R& r) {
                r.restore();
                r.open(failing);
            },
            did_not_open);
        add(
            "opened while the restore loads its documents",
            [&, failing](R& r) {
                r.restore();
                r.release(0);
                r.open(failing);
            },
            did_not_open);
        add(
            "opened while the restore records its documents",
            [&, failing](R& r) {
                r.restore();
                r.release(0);
                r.release(1);
                r.release(2);
                r.open(failing);
            },
            did_not_open);
        add(
            "opened after the restore",
            [&, failing](R& r) {
                r.restore();
                r.release_rest();
                r.open(failing);
            },
            "");
        // Asked again once the restore gave way: an open that had ended
        // before is no part of it, as one of an empty path has, failing at
        // once.
        const auto unless_ended = failing.empty() ? std::string{} : did_not_open;
        add(
            "opened and failed, then the restore asked again",
            [&, failing](R& r) {
                gives_way_to_the_other(r);
                r.open(failing);
                r.release_rest();
                r.restore();
            },
            "");
        add(
            "opened, not waited for, then the restore asked again: the record is read first",
            [&, failing](R& r) {
                gives_way_to_the_other(r);
                r.open(failing);
                r.restore();
                r.release(r.gated.held() - 1);
            },
            unless_ended);
        add(
            "opened, not waited for, then the restore asked again: the open fails first",
            [&, failing](R& r) {
                gives_way_to_the_other(r);
                const auto before = r.gated.held();
                r.open(failing);
                r.restore();
                for (auto i = before; i < r.gated.held(); ++i)
                    r.release(i);
            },
            unless_ended);
        add(
            "opened once the restore was asked again",
            [&, failing](R& r) {
                gives_way_to_the_other(r);
                r.restore();
                r.open(failing);
            },
            did_not_open);
        add(
            "opened while the restore asked again loads its documents",
            [&, failing](R& r) {
                gives_way_to_the_other(r);
                r.restore();
                r.release(r.gated.held() - 1);
                r.open(failing);
            },
            did_not_open);
        add(
            "opened after the restore asked again",
            [&, failing](R& r) {
                gives_way_to_the_other(r);
                r.restore();
                r.release_rest();
                r.open(failing);
            },
            "");
    }
    play(dirs, params, copy, rows, names);
}

// A host that opens a file, opens one that does not open or makes a new
// document without waiting for the restore: whichever moment of the restore
// its action lands at (the moments a delay of 0 to 100 ms can hit, each
// played here on purpose), the user sees the newcomer or, when it did not
// open, the restored work with the reason; the crashed work is in the
// history or held back, and the next start offers it.
TEST_F(restore_around_open, a_newcomer_at_any_moment_of_the_restore)
{
    using R = restore_run;
    const std::string gives_way = "info the session restore gives way to ";
    const std::string restored = "info restored session backup document: " + copy;
    const std::string edited = "the document being edited";
    // The moment the newcomer comes: after so many of the restore's tasks,
    // its own task (an open's load, a new document's session save) run first
    // or not, or as the restore takes effect, before its document is
    // recorded (from the store's notice of the copy's load).
    struct moment
    {
        const char* name;
        std::size_t tasks_before;
        bool newcomer_first = false;
        bool as_it_takes_effect = false;
    };
    const std::vector<moment> moments{
        {"before the record is read, its work first", 0, true},
        {"before the record is read, the record first", 0},
        {"while the original loads", 1},
        {"while the copy loads", 2},
        {"as the restore takes effect", 0, false, true},
        {"while the restored session is recorded", 3},
        {"after the restore", 4},
    };
    const auto ends = [](std::string path, std::uint32_t seed, double bpm, bool dirty,
                         restore_request request, std::string said, work_is work,
                         std::string reason = {}) {
        return restore_row{nullptr, {},      std::move(path), seed, bpm,
                           dirty,   request, std::move(said), work, std::move(reason)};
    };
    // What comes, and how the run ends for it at each moment above.
    struct newcomer
    {
        const char* name;
        std::function<void(R&)> come;
        std::function<restore_row(std::size_t)> outcome;
    };
    const auto did_not_open = [&](const std::string& failing, std::size_t at) {
        // After the restore, a failed open is no part of it.
        const auto path = failing.empty() ? std::string{"\"\""} : failing;
        return ends(original, 3, crashed_bpm, true, restore_request::restored, restored,
                    work_is::in_history, at < 6 ? path + " did not open: " : "");
    };
    const std::vector<newcomer> newcomers{
        {"an open", [&](R& r) { r.open(other); },
         [&](std::size_t at) {
             if (at < 2)
                 return ends(other, 5, 0, false, restore_request::given_way, gives_way + other,
                             work_is::held_back, other + " was open first");
             return ends(other, 5, 0, false, restore_request::restored, restored,
                         work_is::replaced);
         }},
        {"an open of garbage", [&](R& r) { r.open(garbage); },
         [&](std::size_t at) { return did_not_open(garbage, at); }},
        {"an open of a missing file", [&](R& r) { r.open(missing); },
         [&](std::size_t at) { return did_not_open(missing, at); }},
        {"an open of an empty path", [&](R& r) { r.open(""); },
         [&](std::size_t at) { return did_not_open("", at); }},
        {"a new document", [&](R& r) { r.new_document(); },
         [&](std::size_t at) {
             // Made while the restore loads, it is what the user edits.
             if (at < 4)
                 return ends("", 9, 0, false, restore_request::given_way, gives_way + edited,
                             work_is::held_back, edited + " was open first");
             return ends("", 9, 0, false, restore_request::restored, restored, work_is::replaced);
         }},
    };
    std::vector<restore_row> rows;
    std::vector<std::string> names;
    for (const auto& c : newcomers) {
        for (std::size_t at = 0; at < moments.size(); ++at) {
            const auto& m = moments[at];
            auto row = c.outcome(at);
            row.play = [m, come = c.come](R& r) {
                if (m.as_it_takes_effect) {
                    auto fired = std::make_shared<std::atomic<bool>>(false);
                    const auto taking_effect = (*r.store)[&melvador_app::session].watch(
                        [&r, come, fired](const session& s) {
                            if (!*fired && s.data && s.request == restore_request::restored) {
                                *fired = true;
                                come(r);
                            }
                        });
                    r.restore();
                    r.release_rest();
                    EXPECT_TRUE(*fired);
                    return;
                }
                r.restore();
                for (std::size_t i = 0; i < m.tasks_before; ++i)
                    r.release(i);
                const auto held = r.gated.held();
                come(r);
                if (m.newcomer_first && r.gated.held() > held)
                    r.release(held);
            };
            rows.push_back(std::move(row));
            names.push_back(std::string{c.name} + " " + m.name);
        }
    }
    play(dirs, params, copy, rows, names);
}

// The restored work stays held back once it is replaced, until it is saved
// (before or after, from wherever the user reaches it) or let go.
TEST_F(restore_around_open, restored_work_is_held_back_until_saved_or_let_go)
{
    using R = restore_run;
    const std::string restored = "info restored session backup document: " + copy;
    const auto kept = (tmp / "u/kept.osrmelvador").string();
    const auto restore_all = [](R& r) {
        r.restore();
        r.release_rest();
    };
    const std::vector<restore_row> rows{
        {"saved, then another opened",
         [&](R& r) {
             restore_all(r);
             r.save(kept);
             r.release_rest();
             r.open(other);
         },
         other, 5, 0, false, restore_request::restored, restored, work_is::in_history},
        {"another opened, then it is jumped back to and saved",
         [&](R& r) {
             restore_all(r);
             r.open(other);
             r.release_rest();
             r.jump(0);
             r.save(kept);
         },
         kept, 3, crashed_bpm, false, restore_request::restored, restored, work_is::in_history},
        {"another opened, that one saved",
         [&](R& r) {
             restore_all(r);
             r.open(other);
             r.release_rest();
             r.save(kept);
         },
         kept, 5, 0, false, restore_request::restored, restored, work_is::replaced},
        {"another opened, then the held-back session let go",
         [&](R& r) {
             restore_all(r);
             r.open(other);
             r.release_rest();
             r.let_go();
         },
         other, 5, 0, false, restore_request::restored, restored, work_is::in_history},
        {"a new document made, then the session saved",
         [&](R& r) {
             restore_all(r);
             r.new_document();
             r.release_rest();
             r.save_session();
         },
         "", 9, 0, false, restore_request::restored, restored, work_is::replaced},
        {"its history cleared, then another opened",
         [&](R& r) {
             restore_all(r);
             r.store->dispatch(history_action{clear_history_action{}});
             r.open(other);
         },
         other, 5, 0, false, restore_request::restored, restored, work_is::replaced},
        {"edited and the session saved, then another opened",
         [&](R& r) {
             restore_all(r);
             r.edit();
             r.save_session();
             r.release_rest();
             r.open(other);
         },
         other, 5, 0, false, restore_request::restored, restored, work_is::replaced},
    };
    play(dirs, params, copy, rows);
}

// Asked for again, the held-back work is restored over what is open; shown
// no longer when the session is saved, it is held back again.
TEST_F(restore_around_open, work_restored_again_is_held_back_once_the_session_shows_another)
{
    using R = restore_run;
    const std::string restored = "info restored session backup document: " + copy;
    const std::vector<restore_row> rows{
        {"restored again over the open document, which is then shown and the session saved",
         [&](R& r) {
             r.open(other);
             r.release_rest();
             r.restore(); // gives way
             r.release_rest();
             r.restore(); // asked again
             r.release_rest();
             r.jump(0);
             r.save_session();
         },
         other, 5, 0, false, restore_request::restored, restored, work_is::replaced},
        {"restored again and saved the session while shown",
         [&](R& r) {
             r.open(other);
             r.release_rest();
             r.restore();
             r.release_rest();
             r.restore();
             r.release_rest();
             r.save_session();
         },
         original, 3, crashed_bpm, true, restore_request::restored, restored, work_is::in_history},
    };
    play(dirs, params, copy, rows);
}

// Starts again and again, each restoring the last session and tidying the
// sessions folder as a host does at its start: the crashed work stays
// offered with its take, whatever chain of records leads to its copy, long
// after the clean-ups have had more than ten sessions to choose from.
TEST_F(restore_around_open, the_crashed_work_outlives_the_clean_ups_of_later_starts)
{
    const auto crashed_dir = fs::path{copy}.parent_path();
    const auto take = fs::absolute(crashed_dir / "recordings" / "t" / "take.wav");
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours{1};
    // The crashed session, the oldest, whose copy names the take it wrote.
    const auto crash = [&] {
        write_last_session();
        fs::create_directories(take.parent_path());
        osr::test::write_audio_file(take, osr::test::make_sine(440, 0.1));
        auto edited = doc(3);
        edited.arrangement.bpm = crashed_bpm;
        const uuid_for<audio_file_tag> id{7, 7};
        edited.arrangement.audio_files = edited.arrangement.audio_files.set(id, take.string());
        edited.arrangement.audio_file_order = edited.arrangement.audio_file_order.push_back(id);
        (void)save_document(copy, edited, {}, document_location_file{original});
        fs::last_write_time(crashed_dir / "session.json", base + std::chrono::seconds{10});
    };
    const auto session_of = [](std::uint64_t start) { return session_id{start, start}; };
    const auto record_of = [&](std::uint64_t start) {
        return current_session_dir(dirs, session_params{{}, session_of(start)}) / "session.json";
    };
    // What one of the starts does besides its restore.
    enum class does { nothing, save_the_session, open_the_other_first };
    struct row
    {
        const char* name;
        does what;
        std::uint64_t at; // the start that does it; 0: each one
        // The last start shows the crashed work at once, or once it asks
        // again for the session held back.
        bool shown_at_once;
    };
    const std::vector<row> rows{
        {"nothing opened or saved at any start", does::nothing, 0, true},
        {"the session saved once, its copy naming the crashed session's take",
         does::save_the_session, 2, true},
        {"the session saved at each start, each copy naming the crashed session's take",
         does::save_the_session, 0, true},
        {"a start gives way to an open, holding back a record that names the crashed copy",
         does::open_the_other_first, 3, false},
    };
    constexpr std::uint64_t starts = 14;
    const auto play = [&](const row& r) {
        crash();
        for (std::uint64_t start = 2; start <= starts; ++start) {
            SCOPED_TRACE(testing::Message() << "start " << start);
            osr::test::settling_workers pool{1};
            auto s = osr::test::make_app_store(
                pool, dirs, session_params{session_of(start - 1), session_of(start)});
            s->dispatch(session_action{cleanup_session_files_action{}});
            const bool does_it = r.at == 0 || start == r.at;
            if (does_it && r.what == does::open_the_other_first) {
                s->dispatch(load_action{other});
                ASSERT_TRUE(pool.settle());
            }
            s->dispatch(session_action{restore_session_action{}});
            ASSERT_TRUE(pool.settle());
            ASSERT_NE(s->get().session.request, restore_request::refused)
                << s->get().session.reason;
            if (does_it && r.what == does::save_the_session) {
                s->dispatch(save_current_session_action{});
                ASSERT_TRUE(pool.settle());
            }
            s.reset();
            // Each start's record is younger than the one before.
            ASSERT_TRUE(fs::exists(record_of(start)));
            fs::last_write_time(record_of(start), base + std::chrono::seconds{10 * start});
        }
        std::size_t sessions = 0;
        for (const auto& e : fs::directory_iterator(sessions_dir(dirs)))
            sessions += e.path().extension() == ".osrsession";
        EXPECT_LE(sessions, 11u);
        // The next start offers the crashed work, with its take.
        osr::test::settling_workers pool{1};
        auto s = osr::test::make_app_store(
            pool, dirs, session_params{session_of(starts), session_of(starts + 1)});
        s->dispatch(session_action{restore_session_action{}});
        ASSERT_TRUE(pool.settle());
        if (!r.shown_at_once) {
            EXPECT_EQ(current_file_path(s->get().history), other);
            EXPECT_EQ(s->get().session.held_back, session_of(r.at - 1));
            s->dispatch(session_action{restore_session_action{}});
            ASSERT_TRUE(pool.settle());
        }
        const auto& app = s->get();
        EXPECT_EQ(app.session.request, restore_request::restored) << app.session.reason;
        EXPECT_EQ(current_arrangement(app.history).bpm, crashed_bpm);
        EXPECT_TRUE(is_dirty(app));
        const auto files = current_arrangement(app.history).audio_files;
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::path{files.begin()->second}, take);
        EXPECT_TRUE(fs::exists(take));
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        play(r);
        for (std::uint64_t start = 1; start <= starts + 1; ++start)
            fs::remove_all(current_session_dir(dirs, session_params{{}, session_of(start)}));
    }
}

} // namespace

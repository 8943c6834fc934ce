/*
 * Runs session saves and restores on real pool threads and checks what is left once they have
 * ended. The first test follows one save and then a restore by a second store; the other lets
 * several threads dispatch saves into one store and counts those taken against those ended. In
 * both, the pool is joined before the final state and the files are read, so no task is still
 * writing.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/model/settings/session_file.hpp"
#include "osr/util/workers.hpp"
#include "tests/model/settings/session_fixture.hpp"
#include "tests/support/file_checks.hpp"

namespace osr::model::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using osr::test::read_text;
using osr::test::write_text;

class session_concurrency : public session_test
{
};

TEST_F(session_concurrency, saved_and_restored_on_pool_threads)
{
    fs::create_directories(tmp / "songs");
    const auto user = tmp / "songs" / "a.osrmelvador";
    write_text(user, "user bytes");
    {
        // The pool is declared before the store, so it is destroyed after it.
        util::thread_pool_workers pool{2};
        auto s = make_store(pool, session_params{session_id{}, session_a});
        std::promise<void> saved;
        // With no document given, the save copies the user's file. The wait on the promise has a
        // limit, so a future that never completes fails the test instead of hanging it.
        s->dispatch(save_session_action{user.string(), std::nullopt}).then([&] {
            saved.set_value();
        });
        ASSERT_EQ(saved.get_future().wait_for(10s), std::future_status::ready);
        pool.join();
        EXPECT_FALSE(s->get().busy);
    }
    EXPECT_EQ(read_text(session_dir(session_a) / "document.osrmelvador"), "user bytes");

    util::thread_pool_workers pool{2};
    auto fresh = make_store(pool, session_params{session_a, session_b});
    fresh->dispatch(restore_session_action{});
    pool.join();
    ASSERT_TRUE(fresh->get().data);
    EXPECT_EQ(fresh->get().data->original_path, user.string());
    // A restore that has started stays busy until a session_finish_action, which nobody sends
    // here.
    EXPECT_TRUE(fresh->get().busy);
}

TEST_F(session_concurrency, saves_from_several_threads_each_end_once)
{
    fs::create_directories(tmp / "songs");
    std::vector<fs::path> users;
    for (int i = 0; i < 4; ++i) {
        users.push_back(tmp / "songs" / (std::to_string(i) + ".osrmelvador"));
        // Each file has its own length and letter, from 1000 times a to 1003 times d, so a mixture
        // of two saves could not equal any of them.
        write_text(users.back(), std::string(1000 + i, char('a' + i)));
    }
    std::atomic<int> accepted{0};
    util::thread_pool_workers pool{3};
    session_store s{session{},
                    [&](session state, session_action a) {
                        // Both values are read before they are moved into update below. A save
                        // that finds the session busy is dropped and not counted.
                        if (std::holds_alternative<save_session_action>(a) && !state.busy)
                            ++accepted;
                        {
                            std::lock_guard guard{seen_mutex};
                            seen.push_back(a.index());
                        }
                        return update(std::move(state), std::move(a));
                    },
                    store::with_manual_event_loop{},
                    store::make_deps(std::ref(static_cast<util::workers&>(pool)), dirs,
                                     session_params{session_id{}, session_a})};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Of its 25 dispatches each thread makes 13 with a document in memory and 12 that
                // copy its own file.
                if (i % 2)
                    s.dispatch(save_session_action{users[t].string(), std::nullopt});
                else
                    s.dispatch(save_session_action{"", document_t{}});
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The dispatching threads are joined first, so none of them can hand the pool new work after
    // this.
    pool.join();
    EXPECT_FALSE(s.get().busy);
    EXPECT_GE(accepted.load(), 1);
    // Index 4 is the action that ends a save, so each accepted save must have ended exactly once.
    EXPECT_EQ(seen_count(4), static_cast<std::size_t>(accepted.load()));
    // Whatever save came last left a whole copy and a record that names it.
    const auto doc = read_text(session_dir(session_a) / "document.osrmelvador");
    std::istringstream rec(read_text(session_dir(session_a) / "session.json"));
    const auto record = session_data_from_json(rec);
    // An empty path means the last save came from memory, whose text is recognised by its version
    // key; otherwise the copy must match the named file byte for byte.
    if (record.original_path.empty())
        EXPECT_NE(doc.find("\"version\""), std::string::npos) << doc;
    else
        EXPECT_EQ(doc, read_text(record.original_path));
}

} // namespace
} // namespace osr::model::test

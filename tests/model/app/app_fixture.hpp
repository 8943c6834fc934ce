#pragma once

// Helpers for the editor application's tests: a context that records what an
// effect dispatches, and a store on the manual loop over a real worker pool.

#include "osr/model/app/app_reducer.hpp"
#include "osr/store/store.hpp"
#include "osr/util/workers.hpp"
#include "tests/support/offline_http_client.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace osr::test {

inline model::melvador_app_deps app_deps(util::workers& workers,
                                         std::optional<model::app_dirs> dirs = {})
{
    // Nil sessions: the session effects run and save nothing.
    if (dirs)
        return store::make_deps(std::ref(workers), std::ref(offline_http_client()), *dirs,
                                model::session_params{});
    return store::make_deps(std::ref(workers), std::ref(offline_http_client()),
                            model::session_params{});
}

// Runs effects and keeps what they dispatch, without applying it.
class recording_context
{
public:
    explicit recording_context(util::workers& workers, std::optional<model::app_dirs> dirs = {})
        : ctx_{[this](model::melvador_app_action a) {
                   std::lock_guard lock{mutex_};
                   dispatched_.push_back(std::move(a));
               },
               loop_, app_deps(workers, std::move(dirs))}
    {
    }

    const model::melvador_app_context& ctx() const { return ctx_; }

    std::vector<model::melvador_app_action> dispatched() const
    {
        std::lock_guard lock{mutex_};
        return dispatched_;
    }

    template <class T> std::vector<T> dispatched_of() const
    {
        std::vector<T> out;
        for (const auto& a : dispatched())
            if (const auto* x = std::get_if<T>(&a))
                out.push_back(*x);
        return out;
    }

private:
    store::manual_event_loop loop_;
    mutable std::mutex mutex_;
    std::vector<model::melvador_app_action> dispatched_;
    model::melvador_app_context ctx_;
};

using app_store =
    store::store<model::melvador_app_action, model::melvador_app, model::melvador_app_deps>;

inline std::unique_ptr<app_store> make_app_store(util::workers& workers,
                                                 std::optional<model::app_dirs> dirs = {})
{
    return std::make_unique<app_store>(
        model::melvador_app{},
        [](model::melvador_app app, model::melvador_app_action a) {
            return model::update(std::move(app), std::move(a));
        },
        store::with_manual_event_loop{}, app_deps(workers, std::move(dirs)));
}

// A real pool that can tell when all its work, and the work that work
// posted, has ended: with the manual loop a task's dispatches run on its own
// thread, so the store has applied them by then.
class settling_workers final : public util::workers
{
public:
    explicit settling_workers(unsigned threads = 2) : pool_{threads} {}

    void post(std::function<void()> task) override
    {
        begin();
        pool_.post([this, task = std::move(task)] { run([&] { task(); }); });
    }
    void post(util::uuid_for<util::work_tag> id,
              std::function<void(util::cancellation_token)> job) override
    {
        begin();
        pool_.post(id, [this, job = std::move(job)](util::cancellation_token token) {
            run([&] { job(token); });
        });
    }
    void cancel(util::uuid_for<util::work_tag> id) override { pool_.cancel(id); }

    // Waits (up to five seconds) until no work is queued or running.
    bool settle()
    {
        std::unique_lock lock{mutex_};
        return idle_.wait_for(lock, std::chrono::seconds{5}, [&] { return pending_ == 0; });
    }

private:
    void begin()
    {
        std::lock_guard lock{mutex_};
        ++pending_;
    }
    template <class F> void run(F f)
    {
        struct end
        {
            settling_workers& w;
            ~end()
            {
                std::lock_guard lock{w.mutex_};
                if (--w.pending_ == 0)
                    w.idle_.notify_all();
            }
        } guard{*this};
        f();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
    util::thread_pool_workers pool_;
};

} // namespace osr::test

#pragma once

// Helpers for the editor application's tests: a context that records what an
// effect dispatches, and a store on the manual loop over a real worker pool.
// Their bodies are in app_fixture.cpp, compiled once for all the tests.

#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/model/app/player_app.hpp"
#include "osr/util/workers.hpp"

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace osr::test {

// A document holding the initial arrangement drawn with `seed`.
model::document_t doc(std::uint32_t seed);

// The bundle at `bundle` of doc(5) with one track of two regions over two
// sine files of `seconds` written in `folder` ("bass.wav", "drums.wav"),
// its audio as FLAC. Throws when the export fails.
void write_two_file_bundle(const std::filesystem::path& folder, const std::string& bundle,
                           double seconds);

model::melvador_app_deps app_deps(util::workers& workers, std::optional<model::app_dirs> dirs = {});

// Runs effects and keeps what they dispatch, without applying it.
class recording_context
{
public:
    explicit recording_context(util::workers& workers, std::optional<model::app_dirs> dirs = {});
    ~recording_context();

    const model::melvador_app_context& ctx() const { return ctx_; }

    std::vector<model::melvador_app_action> dispatched() const;

    template <class T> std::vector<T> dispatched_of() const
    {
        std::vector<T> out;
        for (const auto& a : dispatched())
            if (const auto* x = std::get_if<T>(&a.value))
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

std::unique_ptr<app_store> make_app_store(util::workers& workers,
                                          std::optional<model::app_dirs> dirs = {});
// The same with the sessions of `params`, which the effects save and restore.
std::unique_ptr<app_store> make_app_store(util::workers& workers, model::app_dirs dirs,
                                          model::session_params params);

using player_store =
    store::store<model::player_app_action, model::player_app, model::player_app_deps>;

// A player's store on the manual loop.
std::unique_ptr<player_store> make_player_store(util::workers& workers);

// A real pool that can tell when all its work, and the work that work
// posted, has ended: with the manual loop a task's dispatches run on its own
// thread, so the store has applied them by then.
class settling_workers final : public util::workers
{
public:
    explicit settling_workers(unsigned threads = 2);
    ~settling_workers() override;

    void post(std::function<void()> task) override;
    void post(util::uuid_for<util::work_tag> id,
              std::function<void(util::cancellation_token)> job) override;
    void cancel(util::uuid_for<util::work_tag> id) override;

    // Waits (up to five seconds) until no work is queued or running.
    bool settle();

private:
    void begin();
    void end() noexcept;
    // Ends the count of a task when its run ends, by return or throw.
    class run_end;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
    util::thread_pool_workers pool_;
};

} // namespace osr::test

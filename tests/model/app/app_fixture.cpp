/*
 * Builds the documents, bundles, contexts and stores that the application tests run on, together
 * with a worker pool that can be waited for. The stores share one shape: a lambda forwarding to
 * model::update, a manual event loop, and dependencies made from references, so the workers passed
 * in must outlive the store. settling_workers counts a task before handing it to its pool and
 * uncounts it when the task's wrapper ends, and settle waits for that count to reach zero.
 */
#include "tests/model/app/app_fixture.hpp"

#include "osr/model/arrangement/initial.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/offline_http_client.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace osr::test {

model::document_t doc(std::uint32_t seed)
{
    model::document_t d;
    d.arrangement = model::initial_arrangement(util::random_engine{seed});
    return d;
}

void write_two_file_bundle(const std::filesystem::path& folder, const std::string& bundle,
                           double seconds)
{
    using namespace model;
    document_t d = doc(5);
    audio_cache cache;
    auto& a = d.arrangement;
    // This is a copy, so the regions set on it reach the document only through the insert after
    // the loop.
    auto section = a.sections.at(a.section_order.at(0));
    lane l;
    std::uint64_t n = 0;
    for (const char* name : {"bass.wav", "drums.wav"}) {
        const auto path = (folder / name).string();
        // The pre-increment makes n 1 for the first file and 2 for the second, giving tones of 110
        // and 220 Hz, audio ids {1, 0} and {2, 0}, and regions starting at 0 and 4 seconds.
        write_audio_file(path, make_sine(110.0 * double(++n), seconds, 48000, 2));
        const audio_file_id id{n, 0};
        a.audio_files = a.audio_files.set(id, path);
        a.audio_file_order = a.audio_file_order.push_back(id);
        // The audio is loaded here directly, because no store is running whose effects would fill
        // the cache before the export.
        cache.entries = cache.entries.set(id, {path, load_audio_from_path(path)});
        region r;
        r.id = {n, 9};
        r.audio_id = id;
        r.start_time = 4.0 * double(n - 1);
        r.duration_raw = seconds;
        l = l.push_back(r);
    }
    section.regions = section.regions.set(a.track_order.at(0), l);
    a.sections = a.sections.insert(section);
    audio::settings flac;
    flac.device = ".flac";
    flac.sample_rate = 0;
    const auto result =
        export_bundle(bundle, d, flac, false, cache, util::cancellation_token{}, [](double) {});
    // Any alternative but the first counts as a failed export, and throwing stops a test from
    // going on without its bundle.
    if (result.index() != 0)
        throw std::runtime_error("the test bundle did not export: " + bundle);
}

model::melvador_app_deps app_deps(util::workers& workers, std::optional<model::app_dirs> dirs)
{
    // Nil sessions: the session effects run and save nothing.
    if (dirs)
        return store::make_deps(std::ref(workers), std::ref(offline_http_client()), *dirs,
                                model::session_params{});
    return store::make_deps(std::ref(workers), std::ref(offline_http_client()),
                            model::session_params{});
}

// The callback uses mutex_ and dispatched_ through this. Both are declared before ctx_, so they
// exist before the context is built and outlive it. The lock is needed because effects may
// dispatch from worker threads.
recording_context::recording_context(util::workers& workers, std::optional<model::app_dirs> dirs)
    : ctx_{[this](model::melvador_app_action a) {
               std::lock_guard lock{mutex_};
               dispatched_.push_back(std::move(a));
           },
           loop_, app_deps(workers, std::move(dirs))}
{
}

recording_context::~recording_context() = default;

std::vector<model::melvador_app_action> recording_context::dispatched() const
{
    // The list is copied under the lock, so a caller can walk it while workers still dispatch.
    std::lock_guard lock{mutex_};
    return dispatched_;
}

std::unique_ptr<app_store> make_app_store(util::workers& workers,
                                          std::optional<model::app_dirs> dirs)
{
    return std::make_unique<app_store>(
        model::melvador_app{},
        [](model::melvador_app app, model::melvador_app_action a) {
            return model::update(std::move(app), std::move(a));
        },
        store::with_manual_event_loop{}, app_deps(workers, std::move(dirs)));
}

std::unique_ptr<app_store> make_app_store(util::workers& workers, model::app_dirs dirs,
                                          model::session_params params)
{
    return std::make_unique<app_store>(
        model::melvador_app{},
        [](model::melvador_app app, model::melvador_app_action a) {
            return model::update(std::move(app), std::move(a));
        },
        store::with_manual_event_loop{},
        store::make_deps(std::ref(workers), std::ref(offline_http_client()), std::move(dirs),
                         std::move(params)));
}

std::unique_ptr<player_store> make_player_store(util::workers& workers)
{
    return std::make_unique<player_store>(
        model::player_app{},
        [](model::player_app app, model::player_app_action a) {
            return model::update(std::move(app), std::move(a));
        },
        store::with_manual_event_loop{},
        model::player_app_deps{store::make_deps(std::ref(workers))});
}

settling_workers::settling_workers(unsigned threads) : pool_{threads}
{
}

settling_workers::~settling_workers() = default;

// Lowers the pending count from its destructor, so a task that throws is uncounted too. Copying is
// deleted because a copy would lower the count twice.
class settling_workers::run_end
{
public:
    explicit run_end(settling_workers& w) : w_{w} {}
    run_end(const run_end&) = delete;
    run_end& operator=(const run_end&) = delete;
    ~run_end() { w_.end(); }

private:
    settling_workers& w_;
};

void settling_workers::post(std::function<void()> task)
{
    // Counting must come before posting: counted inside the task, queued work would be invisible
    // and settle could return early. A task that posts another raises the count from 1 to 2 before
    // its own end lowers it, so zero is not reached in between.
    begin();
    pool_.post([this, task = std::move(task)] {
        run_end end{*this};
        task();
    });
}

void settling_workers::post(util::uuid_for<util::work_tag> id,
                            std::function<void(util::cancellation_token)> job)
{
    begin();
    pool_.post(id, [this, job = std::move(job)](util::cancellation_token token) {
        run_end end{*this};
        job(token);
    });
}

void settling_workers::cancel(util::uuid_for<util::work_tag> id)
{
    pool_.cancel(id);
}

bool settling_workers::settle()
{
    std::unique_lock lock{mutex_};
    // The predicate is tested before waiting, so an idle pool returns at once. The result is false
    // when the five seconds pass with work still pending.
    return idle_.wait_for(lock, std::chrono::seconds{5}, [&] { return pending_ == 0; });
}

void settling_workers::begin()
{
    std::lock_guard lock{mutex_};
    ++pending_;
}

void settling_workers::end() noexcept
{
    std::lock_guard lock{mutex_};
    // The count is unsigned, so each end must match one earlier begin or it would wrap around.
    if (--pending_ == 0)
        idle_.notify_all();
}

} // namespace osr::test

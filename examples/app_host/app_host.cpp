// A host of the editor application: the long-lived objects, the store of
// osr::model::melvador_app over an Asio event loop, and the actions a user
// interface dispatches to open a bundle, edit, undo, save and open again.
//
//   app_host FOLDER [BUNDLE]
//
// Without BUNDLE it first exports a small one into FOLDER through the public
// API. FOLDER also receives the settings, the session and the saved document.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/audio/buffer.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "osr/net/http_client_asio.hpp"
#include "osr/persist/array.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/util/log.hpp"
#include "osr/util/thread_group.hpp"
#include "osr/util/workers.hpp"
#include "osr/version.hpp"

namespace {

using namespace osr;
namespace fs = std::filesystem;

using app_store =
    store::store<model::melvador_app_action, model::melvador_app, model::melvador_app_deps>;

// A bundle of one track playing a decaying tone, encoded as FLAC from the
// decoded buffer (no audio file exists on disk).
std::string make_bundle(const fs::path& folder)
{
    constexpr int rate = 48000;
    std::vector<float> v(rate * 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        v[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979323846 * 220.0 * t) *
                                  std::exp(-t));
    }
    persist::array<float> samples(v.begin(), v.end());

    model::document_t document;
    document.arrangement = model::initial_arrangement(util::random_engine{5});
    document.arrangement.meta = {"osr", "App host"};
    const auto path = fs::absolute(folder / "audio" / "tone.wav").string();
    document.arrangement =
        model::update(std::move(document.arrangement), model::add_audio_action{path});
    const auto id = document.arrangement.audio_file_order.at(0);
    model::audio_cache cache;
    cache.entries =
        cache.entries.set(id, {path, audio::stereo_buffer{{samples, rate}, {samples, rate}}});

    audio::settings flac;
    flac.device = ".flac";
    flac.sample_rate = 0; // the buffer's own rate
    flac.bit_depth = 16;
    const auto bundle = (folder / "tone.osrmelvador").string();
    const auto result = model::export_bundle(bundle, document, flac, false, cache,
                                             util::cancellation_token{}, [](double) {});
    if (const auto* e = std::get_if<model::export_error>(&result))
        throw std::runtime_error{"cannot export " + bundle + ": " + e->error};
    return bundle;
}

// Dispatches from this thread, waits until the store has handled the action
// and its effects, then reads the state on the store's thread.
template <class Read> auto run(app_store& store, model::melvador_app_action action, Read r)
{
    std::promise<decltype(r(store.get()))> result;
    store.dispatch(std::move(action)).then([&] { result.set_value(r(store.get())); });
    return result.get_future().get();
}

// Reads the state on the store's thread, where it changes.
template <class Read> auto read(app_store& store, Read r)
{
    const store::context<model::melvador_app_action, model::melvador_app_deps> ctx = store;
    std::promise<decltype(r(store.get()))> result;
    ctx.loop().post([&] { result.set_value(r(store.get())); });
    return result.get_future().get();
}

// Decoding runs on the worker pool after a load: wait until no audio file of
// the document is still loading.
std::size_t wait_for_audio(app_store& store)
{
    for (;;) {
        const auto [loading, decoded] = read(store, [](const model::melvador_app& app) {
            std::size_t loading = 0, decoded = 0;
            for (const auto& [id, entry] : app.audio_cache.entries) {
                loading += std::holds_alternative<model::audio_data_loading>(entry.data) ||
                           std::holds_alternative<model::audio_data_none>(entry.data);
                decoded += std::holds_alternative<audio::stereo_buffer>(entry.data);
            }
            return std::pair{loading, decoded};
        });
        if (loading == 0)
            return decoded;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

// The I/O context of the store's loop and of the network, run by two threads
// for as long as this lives.
struct io_threads
{
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(io);
    std::thread runner{[this] { util::run_in_thread_group(io, 2); }};

    ~io_threads()
    {
        guard.reset();
        io.stop();
        runner.join();
    }
};

std::string describe_state(const model::melvador_app& app)
{
    const auto a = model::current_arrangement(app);
    char bpm[32];
    std::snprintf(bpm, sizeof bpm, "%g", a.bpm);
    std::string text = "\"" + a.meta.track_title + "\", " + bpm + " bpm" +
                       (model::is_dirty(app) ? ", unsaved changes" : "") + "; history:";
    for (std::size_t i = 0; i < app.history.entries.size(); ++i) {
        const auto& entry = app.history.entries[i];
        text += std::string{"\n    "} + (i == app.history.position ? "* " : "  ") +
                model::describe(entry.actions[entry.actions.size() - 1], entry.arrangement);
    }
    for (const auto& m : app.messenger.messages)
        text += "\n  message: " + m.text;
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: app_host FOLDER [BUNDLE]\n");
        return 2;
    }
    const fs::path folder = fs::absolute(argv[1]);
    fs::create_directories(folder);
    std::printf("osr %s\n", version_string);
    // The library's own log: warnings and errors only.
    util::logger()->set_level(spdlog::level::warn);

    try {
        const std::string bundle = argc > 2 ? argv[2] : make_bundle(folder);

        // The long-lived objects, in the order the store's effects need them
        // (and destroyed the other way round).
        io_threads threads;
        // The HTTPS client wants a TLS context even if nothing logs in.
        boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
        ssl.set_default_verify_paths();
        net::http_client_asio http{threads.io, ssl};
        util::thread_pool_workers workers;
        // Where settings and sessions live; this run saves into a session
        // of its own and names the newest one as the session to restore.
        const model::app_dirs dirs{(folder / "config").string(), (folder / "data").string()};
        util::random_engine ids{util::random_seed()};
        const model::session_params sessions{
            model::last_modified_session_id(model::sessions_dir(dirs)),
            util::random_uuid<model::session_tag>(ids)};
        {
            app_store store{model::melvador_app{},
                            [](model::melvador_app app, model::melvador_app_action action) {
                                return model::update(std::move(app), std::move(action));
                            },
                            store::with_boost_asio_event_loop{threads.io.get_executor()},
                            store::make_deps(std::ref<util::workers>(workers),
                                             std::ref<net::http_client>(http), dirs, sessions)};

            // Open: the load's future completes once the document is in the
            // history; its audio decodes on the pool afterwards.
            std::printf("opened %s: %s\n", bundle.c_str(),
                        run(store, model::load_action{bundle}, describe_state).c_str());
            std::printf("decoded %zu audio file(s)\n", wait_for_audio(store));

            // One edit: a change of tempo, recorded in the history. The
            // action nests: application, history, record, edit family.
            const auto now = std::chrono::system_clock::now() + std::chrono::seconds{1};
            const model::edit_action tempo =
                model::arrangement_action{model::change_bpm_action{96.0, {}}};
            std::printf(
                "edited: %s\n",
                run(store, model::history_action{model::record_action{tempo, now}}, describe_state)
                    .c_str());
            std::printf(
                "undone: %s\n",
                run(store, model::history_action{model::undo_action{}}, describe_state).c_str());
            std::printf(
                "redone: %s\n",
                run(store, model::history_action{model::redo_action{}}, describe_state).c_str());

            // Save as a document file beside the bundle (its audio stays in
            // the bundle), then open that file again.
            const auto saved = (folder / "saved.osrmelvador").string();
            std::printf("saved %s: %s\n", saved.c_str(),
                        run(store, model::save_action{saved}, describe_state).c_str());
            const auto reopened =
                run(store, model::load_action{saved}, [](const model::melvador_app& app) {
                    return model::current_arrangement(app).bpm;
                });
            const auto decoded = wait_for_audio(store);
            std::printf("reopened %s: %.0f bpm, %zu audio file(s) decoded\n", saved.c_str(),
                        reopened, decoded);
            const auto messages = read(store, [](const model::melvador_app& app) {
                return app.messenger.messages.size();
            });
            // The tasks of the store's effects end before the store goes.
            workers.join();
            if (reopened != 96.0 || decoded == 0 || messages != 0)
                throw std::runtime_error{"the reopened document is not the saved one"};
        }
        // Every load and save also saved the working document into this
        // run's session.
        const auto copy = model::current_session_dir(dirs, sessions) / "document.osrmelvador";
        if (!fs::exists(copy))
            throw std::runtime_error{"no session copy at " + copy.string()};
        std::printf("session copy: %s\n", copy.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "app_host: %s\n", e.what());
        return 1;
    }
    return 0;
}

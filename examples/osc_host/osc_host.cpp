// A host of the OSC remote control over the editor's store: the store of
// osr::model::melvador_app on a thread of its own, a song opened into it, an
// engine on the offline back-end and an arrangement player over the store's
// readers (both stepped on the store's thread, in real time), and
// osr::osc_api::service on the network's I/O context.
//
//   osc_host FOLDER RECV_PORT SEND_PORT [SECONDS]
//
// It takes the commands under "/osr/v1/" on RECV_PORT, sends the status to
// 127.0.0.1:SEND_PORT, writes what it plays to FOLDER/played.wav, prints on
// standard output what the commands changed, and ends after SECONDS (60 by
// default), at SIGINT or at SIGTERM. For example:
//
//   oscdump 9043 &
//   osc_host out/osc 9042 9043 &
//   oscsend 127.0.0.1 9042 /osr/v1/play
//   oscsend 127.0.0.1 9042 /osr/v1/jump d 6.5
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "osr/audio/engine.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/model/app/app_queries.hpp"
#include "osr/model/app/app_reducer.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/net/http_client_asio.hpp"
#include "osr/osc_api/service.hpp"
#include "osr/persist/array.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/state.hpp"
#include "osr/util/log.hpp"
#include "osr/util/thread_group.hpp"
#include "osr/util/workers.hpp"
#include "osr/version.hpp"

namespace {

using namespace osr;
namespace fs = std::filesystem;
using seconds = std::chrono::duration<double>;

using app_store =
    store::store<model::melvador_app_action, model::melvador_app, model::melvador_app_deps>;

constexpr int rate = 48000;

// --- the song: an intro of 4 s, then verses of 8 s, then an outro ----------

audio::stereo_buffer tone(double freq, double length)
{
    std::vector<float> v(static_cast<std::size_t>(length * rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        v[i] = static_cast<float>(0.2 * std::sin(2.0 * 3.14159265358979323846 * freq * t));
    }
    persist::array<float> samples(v.begin(), v.end());
    return {{samples, rate}, {samples, rate}};
}

// Writes the song as a bundle (its audio encoded as FLAC from memory) and
// returns the bundle's path.
std::string make_song(const fs::path& folder)
{
    util::random_engine ids{11};
    model::document_t doc;
    auto& a = doc.arrangement;
    a.bpm = 120.0; // two beats a second
    a.meta.track_title = "OSC host";
    model::audio_cache cache;

    struct song_section
    {
        const char* name;
        double beats;
        util::uuid_for<model::section> id;
    };
    std::vector<song_section> sections{{"intro", 8.0, {}}, {"verse", 16.0, {}}, {"outro", 8.0, {}}};
    for (auto& p : sections) {
        p.id = util::random_uuid<model::section>(ids);
        model::section s;
        s.id = p.id;
        s.name = p.name;
        s.duration = p.beats;
        a.sections = a.sections.insert(s);
        a.section_order = a.section_order.push_back(s.id);
    }
    // Two tracks, each with a region in every section.
    for (const auto& [name, freq] : {std::pair{"bass", 110.0}, std::pair{"pad", 330.0}}) {
        model::track t;
        t.id = util::random_uuid<model::track>(ids);
        t.name = name;
        a.tracks = a.tracks.insert(t);
        a.track_order = a.track_order.push_back(t.id);
        const auto audio = util::random_uuid<model::audio_file_tag>(ids);
        const auto path = (folder / "audio" / (std::string{name} + ".wav")).string();
        a.audio_files = a.audio_files.set(audio, path);
        a.audio_file_order = a.audio_file_order.push_back(audio);
        cache.entries = cache.entries.set(audio, {path, tone(freq, 8.0)});
        for (const auto& p : sections) {
            model::region r;
            r.id = util::random_uuid<model::region>(ids);
            r.audio_id = audio;
            r.duration_raw = p.beats * 60.0 / a.bpm;
            auto s = a.sections[p.id];
            s.regions = s.regions.set(t.id, model::lane{r});
            a.sections = a.sections.insert(s);
        }
    }
    // The form: the intro, one verse or more, the outro.
    model::form f;
    f.id = util::random_uuid<model::form>(ids);
    f.name = "main";
    const util::uuid_for<model::section> end{};
    f.start_probabilities = {{sections[0].id, 100.0f}};
    f.transition_probabilities = {{{sections[0].id, sections[1].id}, 100.0f},
                                  {{sections[1].id, sections[1].id}, 50.0f},
                                  {{sections[1].id, sections[2].id}, 50.0f},
                                  {{sections[2].id, end}, 100.0f}};
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;

    audio::settings flac;
    flac.device = ".flac";
    flac.sample_rate = 0; // each buffer's own rate
    flac.bit_depth = 16;
    const auto bundle = (folder / "song.osrmelvador").string();
    const auto result = model::export_bundle(bundle, doc, flac, false, cache,
                                             util::cancellation_token{}, [](double) {});
    if (const auto* e = std::get_if<model::export_error>(&result))
        throw std::runtime_error{"cannot export " + bundle + ": " + e->error};
    return bundle;
}

// --- the threads --------------------------------------------------------------

// An I/O context and the threads that run it for as long as this lives.
struct io_threads
{
    explicit io_threads(unsigned threads)
        : runner{[this, threads] { util::run_in_thread_group(io, threads); }}
    {
    }
    ~io_threads()
    {
        guard.reset();
        io.stop();
        runner.join();
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(io);
    std::thread runner;
};

// Runs `f` on the store's thread and waits for its result.
template <class F> auto on_store(boost::asio::io_context& store_io, F f) -> decltype(f())
{
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(store_io, [&task] { task(); });
    return result.get();
}

// Dispatches from this thread and waits until the store has handled the
// action and its effects.
void run(app_store& store, model::melvador_app_action action)
{
    std::promise<void> done;
    store.dispatch(std::move(action)).then([&] { done.set_value(); });
    done.get_future().get();
}

// The player follows the history's current arrangement and editor, the ones
// that its own dispatches change (current_arrangement, current_editor); the
// visible ones differ only while the host shows a preview, which is not
// played. The store is the player's context as it is: the editor's action
// takes the narrow ones the player dispatches, the played timeline as an
// editor action, region edits as recorded edits, the audio cache's own.
std::unique_ptr<playback::arrangement_player> make_player(audio::engine& engine, app_store& store)
{
    const auto history = store[&model::melvador_app::history];
    const auto editor =
        history.map([](const model::history& h) { return model::current_editor(h); });
    return std::make_unique<playback::arrangement_player>(
        engine, store, editor[&model::editor::timeline],
        history.map([](const model::history& h) { return model::current_arrangement(h); }),
        editor[&model::editor::player], store[&model::melvador_app::audio_cache],
        editor[&model::editor::selection],
        history.map([](const model::history& h) { return model::current_file_path(h); }),
        store[&model::melvador_app::settings][&model::settings::recording]);
}

std::string names_of(const model::track_id_set& ids, const model::arrangement& a)
{
    std::string out;
    for (const auto& id : a.track_order) {
        if (ids.find(id))
            out += (out.empty() ? "" : ", ") + a.tracks[id].name;
    }
    return out.empty() ? "none" : out;
}

// Everything that lives on the store's thread: the engine, the player, the
// service, the watches that print, and the timer that steps the engine.
struct playing_side
{
    playing_side(app_store& store, boost::asio::io_context& store_io,
                 boost::asio::io_context& net_io, const fs::path& out)
        : audio_settings{engine_settings(out)}, engine{backend, audio_settings,
                                                       [](audio::error_type,
                                                          const std::string& text) {
                                                           std::fprintf(stderr, "audio error: %s\n",
                                                                        text.c_str());
                                                       }},
          player{make_player(engine, store)}, step_timer{store_io}
    {
        engine.start();
        // The store is the service's context too: timeline and track edits
        // become recorded edits (a controller's change can be undone), mute,
        // solo and the start time editor actions.
        osc.emplace(net_io, *player, store,
                    store[&model::melvador_app::settings][&model::settings::osc]);
        playing_watch = player->playing.watch([](bool playing) {
            std::printf("%s\n", playing ? "playing" : "stopped");
            std::fflush(stdout);
        });
        const auto muted = store[&model::melvador_app::history].map([](const model::history& h) {
            return names_of(model::current_editor(h).player.mute, model::current_arrangement(h));
        });
        mute_watch = muted.watch([](const std::string& names) {
            std::printf("muted: %s\n", names.c_str());
            std::fflush(stdout);
        });
        started = std::chrono::steady_clock::now();
        step();
    }

    static audio::settings engine_settings(const fs::path& out)
    {
        audio::settings s;
        s.device = out.string(); // the extension names the format
        s.sample_rate = rate;
        s.channels = 2;
        s.in_channels = 0;
        s.buffer_size = 480;
        s.bit_depth = 16;
        return s;
    }

    // Every 10 ms, the frames that real time has reached since the start:
    // the offline back-end renders them here, as a device's callbacks would,
    // and each block's commit carries the player's changes both ways.
    void step()
    {
        const auto due = static_cast<std::int64_t>(
            seconds(std::chrono::steady_clock::now() - started).count() * rate);
        if (due > rendered) {
            engine.step(due - rendered);
            rendered = due;
        }
        step_timer.expires_after(std::chrono::milliseconds{10});
        // A wait that has completed has its handler queued already, and
        // cancel() cannot take it back: the handler may run after this side
        // is gone (both run on the store's thread), so it asks the token.
        step_timer.async_wait([this, token = std::weak_ptr<const bool>{alive}](
                                  const boost::system::error_code& ec) {
            if (!ec && !token.expired())
                step();
        });
    }

    // Destroyed on the store's thread, the service first, the engine last.
    // What the player asked of the store and has not come back yet finds
    // the player gone and does nothing.
    ~playing_side()
    {
        alive.reset();
        step_timer.cancel();
        osc.reset();
        mute_watch.disconnect();
        playing_watch.disconnect();
        player.reset();
        engine.stop();
    }

    audio::offline_io backend;
    store::state<audio::settings, store::automatic_tag> audio_settings;
    audio::engine engine;
    std::unique_ptr<playback::arrangement_player> player;
    std::optional<osc_api::service> osc;
    store::connection playing_watch, mute_watch;
    boost::asio::steady_timer step_timer;
    std::chrono::steady_clock::time_point started;
    std::int64_t rendered = 0;
    // Expires as the side goes, for the timer's handlers.
    std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: osc_host FOLDER RECV_PORT SEND_PORT [SECONDS]\n");
        return 2;
    }
    const fs::path folder = fs::absolute(argv[1]);
    const auto recv_port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    const auto send_port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
    const double run_for = argc > 4 ? std::strtod(argv[4], nullptr) : 60.0;
    fs::create_directories(folder);
    std::printf("osr %s\n", version_string);
    util::logger()->set_level(spdlog::level::warn);

    try {
        const auto song = make_song(folder);

        // The store's thread, and the threads of the network: the OSC
        // service receives and sends on these, never on the store's thread.
        io_threads store_thread{1};
        io_threads network{2};
        boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
        ssl.set_default_verify_paths();
        net::http_client_asio http{network.io, ssl};
        util::thread_pool_workers workers;
        // Settings in FOLDER/config; no sessions are kept.
        const model::app_dirs dirs{(folder / "config").string(), (folder / "data").string()};
        {
            app_store store{model::melvador_app{},
                            [](model::melvador_app app, model::melvador_app_action action) {
                                return model::update(std::move(app), std::move(action));
                            },
                            store::with_boost_asio_event_loop{store_thread.io.get_executor()},
                            store::make_deps(std::ref<util::workers>(workers),
                                             std::ref<net::http_client>(http), dirs,
                                             model::session_params{})};

            // The OSC endpoints are settings: each change is saved at once,
            // and a running service follows them.
            run(store, model::settings_action{model::change_recv_port_action{recv_port}});
            run(store, model::settings_action{model::change_send_port_action{send_port}});

            // Open the song; its audio decodes on the pool afterwards.
            run(store, model::load_action{song});
            for (;;) {
                const bool loading = on_store(store_thread.io, [&] {
                    for (const auto& [id, entry] : store.get().audio_cache.entries) {
                        if (!std::holds_alternative<audio::stereo_buffer>(entry.data) &&
                            !std::holds_alternative<model::audio_data_error>(entry.data))
                            return true;
                    }
                    return false;
                });
                if (!loading)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds{10});
            }

            std::unique_ptr<playing_side> side;
            on_store(store_thread.io, [&] {
                side = std::make_unique<playing_side>(store, store_thread.io, network.io,
                                                      folder / "played.wav");
                const auto a = model::current_arrangement(store.get());
                for (const auto& id : a.track_order)
                    std::printf("track %s %s\n", a.tracks[id].name.c_str(),
                                util::uuid_to_string(id).c_str());
                std::printf("ready: receiving on %u, status to 127.0.0.1:%u\n",
                            static_cast<unsigned>(recv_port), static_cast<unsigned>(send_port));
                std::fflush(stdout);
            });

            // Until the time is up or a signal asks to end. The handlers
            // share what they touch: the one that did not end it may still
            // run after this scope, when its wait completed before it was
            // cancelled.
            struct ending
            {
                std::promise<void> ended;
                std::atomic<bool> once{false};
                void operator()()
                {
                    if (!once.exchange(true))
                        ended.set_value();
                }
            };
            const auto end = std::make_shared<ending>();
            auto ended = end->ended.get_future();
            boost::asio::signal_set signals{network.io, SIGINT, SIGTERM};
            signals.async_wait([end](const boost::system::error_code& ec, int) {
                if (!ec)
                    (*end)();
            });
            boost::asio::steady_timer deadline{network.io};
            deadline.expires_after(
                std::chrono::duration_cast<std::chrono::milliseconds>(seconds(run_for)));
            deadline.async_wait([end](const boost::system::error_code& ec) {
                if (!ec)
                    (*end)();
            });
            ended.wait();
            signals.cancel();
            deadline.cancel();

            const double rendered = on_store(store_thread.io, [&] {
                const double seconds = static_cast<double>(side->rendered) / rate;
                side.reset();
                return seconds;
            });
            std::printf("ended: %.2f s rendered to %s\n", rendered,
                        (folder / "played.wav").c_str());
            // The tasks of the store's effects end before the store goes.
            workers.join();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "osc_host: %s\n", e.what());
        return 1;
    }
    return 0;
}

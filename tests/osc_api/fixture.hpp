// A host for the remote control: a small store over the actions the service
// and the player dispatch, on the Asio loop over an I/O context with two
// threads, the real player on the scripted back-end, and the service.
#pragma once

#include "osr/audio/engine.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/region_edit_actions.hpp"
#include "osr/model/timeline/timeline_actions.hpp"
#include "osr/net/osc.hpp"
#include "osr/osc_api/service.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/constant.hpp"
#include "osr/store/state.hpp"
#include "osr/store/store.hpp"
#include "tests/net/udp_peer.hpp"
#include "tests/osc_api/osc_app.hpp"
#include "tests/support/test_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace osr::osc_api::testing {

using namespace std::chrono_literals;

template <class Tag> util::uuid_for<Tag> id(std::uint64_t n)
{
    return {n, n * 7919u + 1};
}
inline util::uuid_for<model::section> sid(std::uint64_t n)
{
    return id<model::section>(n);
}
inline util::uuid_for<model::track> tid(std::uint64_t n)
{
    return id<model::track>(n);
}

// 120 bpm, sections 1..4 ("A".."D") of one second each, tracks 1 and 2, the
// timeline A, B, C, and the played timeline made of it.
inline test_app make_app(std::initializer_list<std::uint64_t> timeline = {1, 2, 3})
{
    test_app app;
    auto& a = app.arrangement;
    a.bpm = 120.0;
    for (std::uint64_t t = 1; t <= 2; ++t) {
        model::track tr;
        tr.id = tid(t);
        tr.name = "track " + std::to_string(t);
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    model::form f;
    f.id = id<model::form>(1);
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    for (std::uint64_t s = 1; s <= 4; ++s) {
        model::section sec;
        sec.id = sid(s);
        sec.name = std::string(1, static_cast<char>('A' + s - 1));
        sec.duration = 2.0;
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
    }
    for (auto s : timeline)
        a.timeline.ids = a.timeline.ids.push_back(sid(s));
    app.timeline = model::initial_timeline(util::random_engine{1}, a, a.timeline.ids);
    app.params.expand = false;
    app.params.dynamic = false;
    return app;
}

inline audio::settings engine_settings()
{
    audio::settings s;
    s.channels = 2;
    s.in_channels = 0;
    s.buffer_size = 256;
    s.sample_rate = 48000;
    return s;
}

using app_store = store::store<test_action, test_app>;

class osc_rig
{
public:
    // Free ports for receiving and the status (a peer of the rig's own)
    // unless `adjust` says otherwise; over paced_io the engine runs in real
    // time and commit() publishes its state.
    explicit osc_rig(test_app app = make_app(),
                     const std::function<void(model::osc_settings&)>& adjust = {},
                     bool paced = false)
        : send_peer_(std::make_unique<test::udp_peer>())
    {
        model::osc_settings s;
        s.recv_port = test::free_udp_port();
        s.send_port = send_peer_->port();
        if (adjust)
            adjust(s);
        audio::io_interface& backend = paced ? static_cast<audio::io_interface&>(paced_) : backend_;
        store_.emplace(std::move(app), update,
                       store::with_boost_asio_event_loop{threads_.io.get_executor()});
        on_store([&] {
            settings_.emplace(s);
            engine_ = std::make_unique<audio::engine>(backend, audio_settings_,
                                                      [](audio::error_type, const std::string&) {});
            player_ = std::make_unique<playback::arrangement_player>(
                *engine_, *store_, (*store_)[&test_app::timeline],
                (*store_)[&test_app::arrangement], (*store_)[&test_app::params],
                store::constant{model::audio_cache{}}, store::constant{model::selection{}},
                store::constant{std::string{}}, store::constant{model::recording_settings{}});
            engine_->start();
        });
    }
    osc_rig(const osc_rig&) = delete;
    osc_rig& operator=(const osc_rig&) = delete;
    ~osc_rig()
    {
        on_store([&] {
            service_.reset();
            player_.reset();
            engine_.reset();
            settings_.reset();
        });
        store_.reset();
    }

    // Runs `f` on the store's thread and waits for it.
    template <class F> auto on_store(F f) -> decltype(f())
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        store_->loop().post([&task] { task(); });
        return done.get();
    }

    void start_service()
    {
        on_store([&] { service_.emplace(threads_.io, *player_, *store_, *settings_); });
    }
    void stop_service()
    {
        on_store([&] { service_->stop(); });
    }
    void destroy_service()
    {
        on_store([&] { service_.reset(); });
    }
    // Runs `before` on the store's thread, then destroys the service in the
    // same task, so what was posted meanwhile runs only after it.
    void destroy_service_after(const std::function<void()>& before)
    {
        on_store([&] {
            before();
            service_.reset();
        });
    }

    // Store-thread edits of the settings.
    void change_settings(auto f)
    {
        on_store([&] {
            auto s = settings_->get();
            f(s);
            settings_->set(s);
        });
    }
    model::osc_settings settings()
    {
        return on_store([&] { return settings_->get(); });
    }

    test_app app()
    {
        return on_store([&] { return store_->get(); });
    }

    // Renders frames on the store's thread, as the host's commits would.
    void render(std::int64_t frames)
    {
        on_store([&] { engine_->step(frames); });
    }
    void commit()
    {
        on_store([&] { engine_->commit(); });
    }
    template <class F> auto with_player(F f)
    {
        return on_store([&] { return f(*player_); });
    }

    // Sends one datagram to the receive port.
    void send(const net::osc::message_builder& m)
    {
        auto bytes = m.bytes();
        send_raw(std::string(bytes.begin(), bytes.end()));
    }
    void send_raw(const std::string& bytes) { peer_.send_to(settings().recv_port, bytes); }

    // Returns once everything sent before has been applied: a mute of a track
    // of its own is sent last and awaited.
    void sync()
    {
        const auto marker = tid(1000 + ++markers_);
        net::osc::message_builder m("/osr/v1/track/mute");
        m.push_string(util::uuid_to_string(marker)).push_int32(1);
        send(m);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!on_store([&] { return store_->get().params.mute.find(marker) != nullptr; })) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the marker never arrived";
            std::this_thread::sleep_for(1ms);
        }
    }
    // The mute set without the markers.
    model::track_id_set mutes()
    {
        auto m = app().params.mute;
        for (int i = 1; i <= markers_; ++i)
            m = m.erase(tid(1000 + static_cast<std::uint64_t>(i)));
        return m;
    }

    // The next status datagram at the send port, parsed.
    std::optional<net::osc::message> next_status(std::chrono::milliseconds timeout = 2s)
    {
        auto d = send_peer_->receive(timeout);
        if (!d)
            return std::nullopt;
        return net::osc::message(std::span<const char>(d->data(), d->size()));
    }
    test::udp_peer& status_peer() { return *send_peer_; }
    void replace_status_peer(std::unique_ptr<test::udp_peer> p) { send_peer_ = std::move(p); }

    test::scripted_io backend_;
    test::paced_io paced_;

private:
    test::io_threads threads_{2};
    std::optional<app_store> store_;
    std::optional<store::state<model::osc_settings, store::automatic_tag>> settings_;
    store::state<audio::settings, store::automatic_tag> audio_settings_{engine_settings()};
    std::unique_ptr<audio::engine> engine_;
    std::unique_ptr<playback::arrangement_player> player_;
    std::optional<osc_api::service> service_;
    test::udp_peer peer_;
    std::unique_ptr<test::udp_peer> send_peer_;
    int markers_ = 0;
};

} // namespace osr::osc_api::testing

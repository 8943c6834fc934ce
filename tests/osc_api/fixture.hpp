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
test_app make_app(std::initializer_list<std::uint64_t> timeline = {1, 2, 3});

audio::settings engine_settings();

using app_store = store::store<test_action, test_app>;

class osc_rig
{
public:
    // Free ports for receiving and the status (a peer of the rig's own)
    // unless `adjust` says otherwise; over paced_io the engine runs in real
    // time and commit() publishes its state.
    explicit osc_rig(test_app app = make_app(),
                     const std::function<void(model::osc_settings&)>& adjust = {},
                     bool paced = false);
    osc_rig(const osc_rig&) = delete;
    osc_rig& operator=(const osc_rig&) = delete;
    ~osc_rig();

    // Runs `f` on the store's thread and waits for it.
    template <class F> auto on_store(F f) -> decltype(f())
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        post_to_store([&task] { task(); });
        return done.get();
    }

    void start_service();
    void stop_service();
    void destroy_service();
    // Runs `before` on the store's thread, then destroys the service in the
    // same task, so what was posted meanwhile runs only after it.
    void destroy_service_after(const std::function<void()>& before);

    // Store-thread edits of the settings.
    void change_settings(auto f)
    {
        on_store([&] {
            auto s = settings_->get();
            f(s);
            settings_->set(s);
        });
    }
    model::osc_settings settings();

    test_app app();

    // Renders frames on the store's thread, as the host's commits would.
    void render(std::int64_t frames);
    void commit();
    template <class F> auto with_player(F f)
    {
        return on_store([&] { return f(*player_); });
    }

    // Sends one datagram to the receive port.
    void send(const net::osc::message_builder& m);
    void send_raw(const std::string& bytes);

    // Returns once everything sent before has been applied: a mute of a track
    // of its own is sent last and awaited.
    void sync();
    // The mute set without the markers.
    model::track_id_set mutes();

    // The next status datagram at the send port, parsed.
    std::optional<net::osc::message> next_status(std::chrono::milliseconds timeout = 2s);
    test::udp_peer& status_peer() { return *send_peer_; }
    void replace_status_peer(std::unique_ptr<test::udp_peer> p) { send_peer_ = std::move(p); }

    test::scripted_io backend_;
    test::paced_io paced_;

private:
    // The rig's code is compiled once, in fixture.cpp, fixture_app.cpp and
    // fixture_io.cpp, rather than in every test file: it instantiates the
    // store, the player and the service.
    void post_to_store(std::function<void()> task);
    // In fixture_app.cpp: building the store is as costly as the rest of the
    // rig together.
    void make_store(test_app app);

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

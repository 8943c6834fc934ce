/*
 * Builds and tears down the rig. The store comes first and goes last, because on_store posts to
 * its loop; the settings, engine, player and service are created and destroyed in closures that
 * run there while the calling thread waits.
 */
#include "tests/osc_api/fixture.hpp"

namespace osr::osc_api::testing {

osc_rig::osc_rig(test_app app, const std::function<void(model::osc_settings&)>& adjust, bool paced)
    : send_peer_(std::make_unique<test::udp_peer>())
{
    model::osc_settings s;
    s.recv_port = test::free_udp_port();
    s.send_port = send_peer_->port();
    // Runs after the free ports are filled in, so it can keep, change or replace them.
    if (adjust)
        adjust(s);
    audio::io_interface& backend = paced ? static_cast<audio::io_interface&>(paced_) : backend_;
    make_store(std::move(app));
    on_store([&] {
        settings_.emplace(s);
        engine_ = std::make_unique<audio::engine>(backend, audio_settings_,
                                                  [](audio::error_type, const std::string&) {});
        player_ = std::make_unique<playback::arrangement_player>(
            *engine_, *store_, (*store_)[&test_app::timeline], (*store_)[&test_app::arrangement],
            (*store_)[&test_app::params], store::constant{model::audio_cache{}},
            store::constant{model::selection{}}, store::constant{std::string{}},
            store::constant{model::recording_settings{}});
        engine_->start();
    });
}

osc_rig::~osc_rig()
{
    // Users go before what they use: the service works on the player and the settings, the player
    // on the engine. A service already destroyed is an empty optional, and resetting that does
    // nothing.
    on_store([&] {
        service_.reset();
        player_.reset();
        engine_.reset();
        settings_.reset();
    });
    store_.reset();
}

void osc_rig::post_to_store(std::function<void()> task)
{
    store_->loop().post(std::move(task));
}

void osc_rig::start_service()
{
    on_store([&] { service_.emplace(threads_.io, *player_, *store_, *settings_); });
}

void osc_rig::stop_service()
{
    // The service has to exist here: the optional is dereferenced without a check.
    on_store([&] { service_->stop(); });
}

void osc_rig::destroy_service()
{
    on_store([&] { service_.reset(); });
}

void osc_rig::destroy_service_after(const std::function<void()>& before)
{
    on_store([&] {
        before();
        service_.reset();
    });
}

} // namespace osr::osc_api::testing

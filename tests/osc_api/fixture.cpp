#include "tests/osc_api/fixture.hpp"

namespace osr::osc_api::testing {

test_app make_app(std::initializer_list<std::uint64_t> timeline)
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

audio::settings engine_settings()
{
    audio::settings s;
    s.channels = 2;
    s.in_channels = 0;
    s.buffer_size = 256;
    s.sample_rate = 48000;
    return s;
}

osc_rig::osc_rig(test_app app, const std::function<void(model::osc_settings&)>& adjust, bool paced)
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
            *engine_, *store_, (*store_)[&test_app::timeline], (*store_)[&test_app::arrangement],
            (*store_)[&test_app::params], store::constant{model::audio_cache{}},
            store::constant{model::selection{}}, store::constant{std::string{}},
            store::constant{model::recording_settings{}});
        engine_->start();
    });
}

osc_rig::~osc_rig()
{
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

model::osc_settings osc_rig::settings()
{
    return on_store([&] { return settings_->get(); });
}

test_app osc_rig::app()
{
    return on_store([&] { return store_->get(); });
}

void osc_rig::render(std::int64_t frames)
{
    on_store([&] { engine_->step(frames); });
}

void osc_rig::commit()
{
    on_store([&] { engine_->commit(); });
}

void osc_rig::send(const net::osc::message_builder& m)
{
    auto bytes = m.bytes();
    send_raw(std::string(bytes.begin(), bytes.end()));
}

void osc_rig::send_raw(const std::string& bytes)
{
    peer_.send_to(settings().recv_port, bytes);
}

void osc_rig::sync()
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

model::track_id_set osc_rig::mutes()
{
    auto m = app().params.mute;
    for (int i = 1; i <= markers_; ++i)
        m = m.erase(tid(1000 + static_cast<std::uint64_t>(i)));
    return m;
}

std::optional<net::osc::message> osc_rig::next_status(std::chrono::milliseconds timeout)
{
    auto d = send_peer_->receive(timeout);
    if (!d)
        return std::nullopt;
    return net::osc::message(std::span<const char>(d->data(), d->size()));
}

} // namespace osr::osc_api::testing

// What the tests ask of a running rig: datagrams, rendering, the state.
#include "tests/osc_api/fixture.hpp"

namespace osr::osc_api::testing {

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
    // The port is read anew for each datagram, so a changed setting is followed. That read waits
    // for the store's thread, so a closure running there must not call this.
    peer_.send_to(settings().recv_port, bytes);
}

void osc_rig::sync()
{
    // Markers count from 1001, clear of make_app's tracks 1 and 2. A new one for each call keeps
    // an earlier mute from ending the wait at once.
    const auto marker = tid(1000 + ++markers_);
    net::osc::message_builder m("/osr/v1/track/mute");
    m.push_string(util::uuid_to_string(marker)).push_int32(1);
    send(m);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!on_store([&] { return store_->get().params.mute.find(marker) != nullptr; })) {
        // A failed ASSERT returns from sync only; the calling test goes on with the failure
        // recorded.
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the marker never arrived";
        std::this_thread::sleep_for(1ms);
    }
}

model::track_id_set osc_rig::mutes()
{
    // Works on a copy: after two syncs it erases 1001 and 1002, while the store's state keeps
    // them.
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

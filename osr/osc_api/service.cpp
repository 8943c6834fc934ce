/*
 * Bridges the store's thread and the I/O context for remote control. On the store's side, watchers
 * turn setting and player changes into a new receiver, two atomics and a status slot. On the I/O
 * side, a timer that re-arms itself compares the slot with the last status sent and sends a
 * datagram only on a difference. Stopping detaches the watchers before it takes down what they
 * feed.
 */
#include "osr/osc_api/service.hpp"

#include "osr/net/osc_sender.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/util/log.hpp"

#include <exception>

namespace osr::osc_api {

service::service(boost::asio::io_context& io, playback::arrangement_player& player,
                 context_type context, store::reader<model::osc_settings> settings)
    : context_(std::move(context)), recv_port_(settings[&model::osc_settings::recv_port]),
      send_port_(settings[&model::osc_settings::send_port]),
      send_addr_(settings[&model::osc_settings::send_addr]), player_(player),
      client_(io, send_addr_.get(), send_port_.get()),
      status_(store::with(player.playing, player.playhead.position, player.timeline.index,
                          player.arrangement_reader(), player.timeline.timeline_state)
                  .map([&player](bool playing, std::chrono::duration<double> position,
                                 std::uint64_t index, const model::arrangement& a,
                                 const model::timeline_state& t) {
                      return make_status(playing, position, index, a, t, player.sample_rate());
                  })),
      status_timer_(io, status_interval, status_timer_callback{this}),
      slot_(status_ptr::make(status{})), last_sent_(status_ptr::make(status{}))
{
    start_receiving(io, recv_port_.get());
    recv_port_watch_ =
        recv_port_.watch([this, &io](unsigned short port) { start_receiving(io, port); });
    send_port_value_.exchange(send_port_.get());
    send_port_watch_ =
        send_port_.watch([this](unsigned short port) { send_port_value_.exchange(port); });
    send_addr_value_.exchange(send_addr_.get().to_uint());
    send_addr_watch_ = send_addr_.watch(
        [this](const boost::asio::ip::address_v4& a) { send_addr_value_.exchange(a.to_uint()); });
    // Watching reports later changes, so the current status is stored by hand before the first
    // tick.
    slot_.store(status_.get());
    status_watch_ = status_.watch([this](const status& s) { slot_.store(s); });
    status_timer_.async_wait();
}

service::~service()
{
    stop();
}

void service::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // Detached first: a port change arriving after the reset below would otherwise start a new
    // receiver.
    recv_port_watch_.disconnect();
    send_port_watch_.disconnect();
    send_addr_watch_.disconnect();
    status_timer_.cancel();
    server_.reset();
    alive_.reset();
    client_.cancel();
}

void service::start_receiving(boost::asio::io_context& io, unsigned short port)
{
    // Waits for the old loop to end and closes its socket, so two receivers never run together.
    server_.reset();
    try {
        server_.emplace(io, std::nullopt, port);
        server_->run(make_receiver_());
        util::logger()->info("receiving OSC on port: {}", port);
    } catch (const std::exception& e) {
        // Only receiving is lost: status still goes out, and the next port change tries again.
        util::logger()->error("couldn't receive OSC on port {}. Reason: {}", port, e.what());
    }
}

void service::on_status_timer_()
{
    if (auto changed = take_changed(slot_, last_sent_)) {
        const boost::asio::ip::address_v4 address(send_addr_value_.load(std::memory_order_relaxed));
        const auto port = send_port_value_.load(std::memory_order_relaxed);
        client_.send(address, port, net::osc::sender(*changed));
    }
    status_timer_.async_wait();
}

} // namespace osr::osc_api

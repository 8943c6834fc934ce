// The OSC remote control: receives the commands on the configured port and
// has them carried out, and sends the playback status to the configured
// address whenever it changed, at most every 10 ms.
//
//   osr::osc_api::service osc{io, player, store, settings[&settings::osc]};
//
// The context is any store context whose actions take the three kinds the
// commands dispatch. Build, stop and destroy the service on the store's
// thread (its readers belong there), while another thread runs the I/O
// context: replacing or destroying the receiver waits for its receive loop.
#pragma once

#include "osr/model/arrangement/actions.hpp"
#include "osr/model/editor/playback_params.hpp"
#include "osr/model/settings/settings.hpp"
#include "osr/net/udp_client.hpp"
#include "osr/net/udp_server.hpp"
#include "osr/osc_api/status.hpp"
#include "osr/store/context.hpp"
#include "osr/store/reader.hpp"
#include "osr/util/cancellable_timer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace osr::playback {
class arrangement_player;
} // namespace osr::playback

namespace osr::osc_api {

class service
{
public:
    using context_type =
        store::context<store::actions<model::timeline_action, model::track_pair_action,
                                      model::playback_params_action>>;

    struct status_timer_callback
    {
        service* self;
        void operator()() const { self->on_status_timer_(); }
    };

    static constexpr std::chrono::nanoseconds status_interval{10'000'000};

    // Starts receiving and the status timer. Throws when the client's socket
    // cannot be opened; a port that cannot be bound is logged, not thrown.
    service(boost::asio::io_context& io, playback::arrangement_player& player, context_type context,
            store::reader<model::osc_settings> settings);
    service(const service&) = delete;
    service& operator=(const service&) = delete;
    // Stops first, so no tick or command outlives the members they use.
    ~service();

    // Ends all traffic for good; later calls do nothing.
    void stop();

private:
    void start_receiving(boost::asio::io_context& io, unsigned short port);
    std::function<void(boost::asio::basic_streambuf<>&)> make_receiver_();
    void on_status_timer_();
    // Jump, next and prev: moves the playhead while playing, else sets the
    // start time.
    void move_to(std::chrono::duration<double> position);
    // On the store's thread: whether the arrangement holds the section; a
    // warning names the command when it does not.
    bool has_section(std::string_view address, const util::uuid_for<model::section>& id) const;
    // Whether a jump's position is one the player can play from; logs the
    // refusal otherwise.
    static bool can_jump_to(double position);

    context_type context_;
    store::reader<unsigned short> recv_port_;
    store::reader<unsigned short> send_port_;
    store::reader<boost::asio::ip::address_v4> send_addr_;
    playback::arrangement_player& player_;
    std::optional<net::udp_server> server_;
    net::udp_client client_;
    store::reader<status> status_;
    util::cancellable_timer<status_timer_callback> status_timer_;
    status_slot slot_;
    std::atomic<std::uint16_t> send_port_value_{0};
    std::atomic<std::uint32_t> send_addr_value_{0};
    status_ptr last_sent_;
    // Posted commands still queued on the store's loop when the service
    // stops find this gone and do nothing.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    // Last, so they detach before anything they write to goes.
    store::connection recv_port_watch_, send_port_watch_, send_addr_watch_, status_watch_;
    bool stopped_ = false;
};

} // namespace osr::osc_api

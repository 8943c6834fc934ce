#include "osr/osc_api/service.hpp"

#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/arrangement/tracks.hpp"
#include "osr/net/osc_receiver.hpp"
#include "osr/net/osc_sender.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/util/log.hpp"

#include <exception>

namespace osr::osc_api {

namespace v1 = osc_api_spec::osr::v1;

service::service(boost::asio::io_context& io, playback::arrangement_player& player,
                 context_type context, store::reader<model::osc_settings> settings)
    : context_(std::move(context)), recv_port_(settings[&model::osc_settings::recv_port]),
      send_port_(settings[&model::osc_settings::send_port]),
      send_addr_(settings[&model::osc_settings::send_addr]), player_(player),
      client_(io, send_addr_.get(), send_port_.get()),
      status_(store::with(player.playing, player.playhead.position, player.timeline.index,
                          player.arrangement_reader(), player.timeline.timeline_state)
                  .map([](bool playing, std::chrono::duration<double> position, std::uint64_t index,
                          const model::arrangement& a, const model::timeline_state& t) {
                      return make_status(playing, position, index, a, t);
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
    server_.reset();
    try {
        server_.emplace(io, std::nullopt, port);
        server_->run(make_receiver_());
        util::logger()->info("receiving OSC on port: {}", port);
    } catch (const std::exception& e) {
        util::logger()->error("couldn't receive OSC on port {}. Reason: {}", port, e.what());
    }
}

void service::move_to(std::chrono::duration<double> position)
{
    if (player_.playing.get()) {
        player_.playhead.move(position);
    } else {
        context_.dispatch(
            model::playback_params_action{model::set_start_time_action{position.count()}});
    }
}

std::function<void(boost::asio::basic_streambuf<>&)> service::make_receiver_()
{
    namespace osc = net::osc;
    using osc::detail::make_handler_impl;
    auto& player = player_;
    // A posting handler whose closure runs only while the service does.
    const auto posted = [&loop = context_.loop(),
                         alive = std::weak_ptr<const bool>(alive_)](auto f) {
        return osc::handler(loop, [alive, f](const auto& msg) {
            if (!alive.expired()) {
                f(msg);
            }
        });
    };
    const auto params = [this](auto action) {
        context_.dispatch(model::playback_params_action{std::move(action)});
    };
    const auto timeline = [this](auto action) {
        context_.dispatch(model::timeline_action{std::move(action)});
    };
    const auto track = [this](model::uuid_for<model::track> id, auto action) {
        context_.dispatch(model::track_pair_action{id, model::track_action{std::move(action)}});
    };
    return osc::receiver(
        make_handler_impl<v1::play>(posted([&player](const v1::play&) { player.play(false); })),
        make_handler_impl<v1::stop>(posted([&player](const v1::stop&) { player.stop(); })),
        make_handler_impl<v1::pause>(posted([&player](const v1::pause&) { player.pause(); })),
        make_handler_impl<v1::jump>(posted(
            [this](const v1::jump& j) { move_to(std::chrono::duration<double>(j.position)); })),
        make_handler_impl<v1::next>(posted([this](const v1::next&) { move_to(player_.next()); })),
        make_handler_impl<v1::prev>(posted([this](const v1::prev&) { move_to(player_.prev()); })),
        make_handler_impl<v1::repeat>(
            [params](const v1::repeat& r) { params(model::set_repeat_action{r.enabled}); }),
        make_handler_impl<v1::timeline::clear>(
            [timeline](const v1::timeline::clear&) { timeline(model::clear_timeline_action{}); }),
        make_handler_impl<v1::timeline::add>([timeline](const v1::timeline::add& a) {
            timeline(model::add_timeline_item_action{std::nullopt, a.id});
        }),
        make_handler_impl<v1::timeline::replace>(
            posted([this, timeline](const v1::timeline::replace& r) {
                const std::size_t index = player_.timeline.index.get();
                // Only positions within the timeline are the reducer's to replace.
                if (index < player_.arrangement_reader()->timeline.ids.size()) {
                    timeline(model::replace_timeline_item_action{index, r.id});
                }
            })),
        make_handler_impl<v1::timeline::replace_next>(
            posted([this, timeline](const v1::timeline::replace_next& r) {
                const std::size_t index = player_.timeline.index.get();
                timeline(model::replace_timeline_items_after_action{index, r.id});
            })),
        make_handler_impl<v1::track::gain>(
            [track](const v1::track::gain& g) { track(g.id, model::change_gain_action{g.value}); }),
        make_handler_impl<v1::track::panning>([track](const v1::track::panning& p) {
            track(p.id, model::change_panning_action{p.value});
        }),
        make_handler_impl<v1::track::mute>([params](const v1::track::mute& m) {
            params(model::set_mute_action{m.id, m.enabled});
        }),
        make_handler_impl<v1::track::solo>([params](const v1::track::solo& s) {
            params(model::set_solo_action{s.id, s.enabled});
        }),
        make_handler_impl<v1::track::premute>([params](const v1::track::premute& p) {
            params(model::set_premute_action{p.id, p.enabled});
        }));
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

// The service's commands: each address under "/osr/v1/" and what it does, a
// unit of its own for the receiver's templates.
#include "osr/osc_api/service.hpp"

#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/arrangement/tracks.hpp"
#include "osr/net/osc_receiver.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/playback/frame_math.hpp"
#include "osr/util/log.hpp"

#include <algorithm>

namespace osr::osc_api {

namespace v1 = osc_api_spec::osr::v1;

void service::move_to(std::chrono::duration<double> position)
{
    // Nothing plays before the start: a position before it is the start.
    position = std::max(position, std::chrono::duration<double>::zero());
    if (player_.playing.get()) {
        player_.playhead.move(position);
    } else {
        context_.dispatch(
            model::playback_params_action{model::set_start_time_action{position.count()}});
    }
}

bool service::has_section(std::string_view address, const util::uuid_for<model::section>& id) const
{
    if (player_.arrangement_reader()->sections.find(id))
        return true;
    util::logger()->warn("osc message refused: {}: section {} not found", address,
                         util::uuid_to_string(id));
    return false;
}

bool service::can_jump_to(double position)
{
    // The player bounds its times: a later position would be clamped, and
    // the playhead would then stand still while the status says it plays.
    // Non-finite positions never get here: the message reader refuses them.
    if (position > playback::max_seconds) {
        util::logger()->warn("osc message refused: /osr/v1/jump: position {} s is past the "
                             "latest position, {} s",
                             position, playback::max_seconds);
        return false;
    }
    return true;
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
        make_handler_impl<v1::jump>(posted([this](const v1::jump& j) {
            if (can_jump_to(j.position)) {
                move_to(std::chrono::duration<double>(j.position));
            }
        })),
        make_handler_impl<v1::next>(posted([this](const v1::next&) { move_to(player_.next()); })),
        make_handler_impl<v1::prev>(posted([this](const v1::prev&) { move_to(player_.prev()); })),
        make_handler_impl<v1::repeat>(
            [params](const v1::repeat& r) { params(model::set_repeat_action{r.enabled}); }),
        make_handler_impl<v1::timeline::clear>(
            [timeline](const v1::timeline::clear&) { timeline(model::clear_timeline_action{}); }),
        // A timeline item of a section the arrangement lacks would play
        // nothing and name nothing: such commands are refused. They are
        // posted, so that the check sees the arrangement the store holds.
        make_handler_impl<v1::timeline::add>(posted([this, timeline](const v1::timeline::add& a) {
            if (has_section("/osr/v1/timeline/add", a.id)) {
                timeline(model::add_timeline_item_action{std::nullopt, a.id});
            }
        })),
        make_handler_impl<v1::timeline::replace>(
            posted([this, timeline](const v1::timeline::replace& r) {
                const std::size_t index = player_.timeline.index.get();
                // Only positions within the timeline are the reducer's to replace.
                if (has_section("/osr/v1/timeline/replace", r.id) &&
                    index < player_.arrangement_reader()->timeline.ids.size()) {
                    timeline(model::replace_timeline_item_action{index, r.id});
                }
            })),
        make_handler_impl<v1::timeline::replace_next>(
            posted([this, timeline](const v1::timeline::replace_next& r) {
                const std::size_t index = player_.timeline.index.get();
                if (has_section("/osr/v1/timeline/replace_next", r.id)) {
                    timeline(model::replace_timeline_items_after_action{index, r.id});
                }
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

} // namespace osr::osc_api

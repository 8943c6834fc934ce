// The fixture of the command tests: a rig whose service runs, and what the
// real player shows after each datagram.
#pragma once

#include "tests/osc_api/fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace osr::osc_api::testing {

using builder = net::osc::message_builder;

inline std::string text(std::uint64_t section)
{
    return util::uuid_to_string(sid(section));
}
inline std::string track_text(std::uint64_t track)
{
    return util::uuid_to_string(tid(track));
}

inline persist::flex_vector<util::uuid_for<model::section>>
ids(std::initializer_list<std::uint64_t> ns)
{
    persist::flex_vector<util::uuid_for<model::section>> out;
    for (auto n : ns)
        out = out.push_back(sid(n));
    return out;
}

// The app with the user's timeline `timeline` and a played timeline `played`.
inline test_app app_with(std::initializer_list<std::uint64_t> timeline,
                         std::initializer_list<std::uint64_t> played)
{
    auto app = make_app(timeline);
    app.timeline = model::initial_timeline(util::random_engine{1}, app.arrangement, ids(played));
    return app;
}

struct commands : ::testing::Test
{
    void start(test_app app = make_app())
    {
        rig.emplace(std::move(app));
        rig->start_service();
        rig->sync();
    }
    void SetUp() override { start(); }

    // Sends, waits until applied, and lets one block render so that the
    // player's published state follows.
    void run(const builder& m)
    {
        rig->send(m);
        rig->sync();
        rig->render(256);
    }
    bool playing()
    {
        return rig->with_player([](auto& p) { return p.playing.get(); });
    }
    double position()
    {
        return rig->with_player([](auto& p) { return p.playhead.position.get().count(); });
    }
    std::uint64_t index()
    {
        return rig->with_player([](auto& p) { return p.timeline.index.get(); });
    }
    // Plays, then moves the playhead into item `item` of one-second items.
    void play_in_item(int item)
    {
        run(builder("/osr/v1/play"));
        run(builder("/osr/v1/jump").push_double(item + 0.5));
        rig->render(256);
        ASSERT_TRUE(playing());
        ASSERT_EQ(index(), static_cast<std::uint64_t>(item));
    }

    std::optional<osc_rig> rig;
    test::log_capture log;
};

} // namespace osr::osc_api::testing

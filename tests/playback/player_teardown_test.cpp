// A player and its engine destroyed while what the player asked of the store
// is still on its way: the store's loop runs only after both are gone, as
// when a host closes a document, changes the device or quits while its loop
// is busy. The store then runs its actions and their continuations, and
// nothing of the player or the engine may be touched (AddressSanitizer and
// UndefinedBehaviorSanitizer tell).
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "osr/playback/arrangement_player.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "osr/store/constant.hpp"
#include "osr/store/store.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

struct teardown_case
{
    const char* name;
    bool rechoose; // play(true): a re-choice on its way
    bool expand;   // an empty timeline: an extension on its way
    int blocks;    // blocks stepped before the player goes
    // Blocks the engine steps after the player went: the requests the audio
    // side made meanwhile reach the user side without it.
    int blocks_after;
    friend std::ostream& operator<<(std::ostream& os, const teardown_case& c)
    {
        return os << c.name;
    }
};

// The player's store, on an I/O context that nobody runs until the test does.
struct late_loop : ::testing::TestWithParam<teardown_case>
{
    using store_type = store::store<standalone_player_action, standalone_player_state>;

    piece p = varied_piece(48000);
    boost::asio::io_context io;
    store_type st{standalone_player_state{model::initial_timeline(util::random_engine{3}, p.a,
                                                                  GetParam().expand
                                                                      ? sections({})
                                                                      : sections({1})),
                                          p.cache},
                  [a = p.a](standalone_player_state s, standalone_player_action action) {
                      if (auto* t = std::get_if<model::timeline_state_action>(&action))
                          s.timeline = model::update(std::move(s.timeline), std::move(*t), a);
                      return s;
                  },
                  store::with_boost_asio_event_loop{io.get_executor()}};
    store::state<model::playback_params, store::automatic_tag> params{[] {
        auto q = fixed_params();
        q.expand = GetParam().expand;
        return q;
    }()};
    std::optional<rig> r{std::in_place};
    std::unique_ptr<arrangement_player> player;

    void SetUp() override
    {
        player = std::make_unique<arrangement_player>(
            r->engine,
            arrangement_player::context_type{static_cast<const store_type::context_type&>(st)},
            st[&standalone_player_state::timeline], store::constant{p.a}, params,
            st[&standalone_player_state::cache], store::constant{model::selection{}},
            store::constant{std::string{}}, store::constant{model::recording_settings{}});
        r->start();
    }
};

TEST_P(late_loop, what_the_player_asked_runs_after_it_and_its_engine_went)
{
    const auto& c = GetParam();
    player->play(c.rechoose);
    for (int i = 0; i < c.blocks; ++i)
        r->engine.step(256);
    // Destroyed as the header asks: the player, then its engine.
    player.reset();
    for (int i = 0; i < c.blocks_after; ++i)
        r->engine.step(256);
    r.reset();
    io.run();
    const auto& t = st.get().timeline;
    // The store took what the player asked while it lived, and a player gone
    // asks nothing more.
    EXPECT_EQ(!t.items.empty(), !c.expand || c.blocks > 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, late_loop,
    ::testing::Values(teardown_case{"right_after_play", true, true, 0, 4},
                      teardown_case{"during_an_extension", false, true, 1, 0},
                      teardown_case{"during_a_rechoice", true, false, 1, 0},
                      teardown_case{"during_both", true, true, 1, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

} // namespace
} // namespace osr::playback

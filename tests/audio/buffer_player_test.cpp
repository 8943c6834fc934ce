/*
 * Plays constant buffers through an engine on scripted io and checks both the recorded samples and
 * the values the player publishes. Each test starts the engine, then moves time by hand in blocks
 * of 64 frames. Published values change at a commit or a step, while the player's state can be
 * read straight after play().
 */
#include "osr/audio/buffer_player.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/test_io.hpp"

namespace osr::audio::processors {
namespace {

stereo_buffer ones(std::int64_t frames, int rate)
{
    return make_mono_buffer(persist::array<float>(static_cast<std::size_t>(frames), 1.f), rate);
}

settings device()
{
    settings s;
    s.buffer_size = 64;
    s.in_channels = 0;
    return s;
}

struct buffer_player_test : ::testing::Test
{
    // Members are destroyed in reverse order, so the player goes first and can still unregister
    // from a living engine.
    store::state<settings, store::automatic_tag> requested{device()};
    test::scripted_io io;
    engine e{io, requested, [](error_type, const std::string&) {}};
    buffer_player player{e};
};

TEST_F(buffer_player_test, publishes_the_buffer_and_position_at_commit)
{
    e.start();
    e.step(64);
    auto b = ones(44100, 44100);
    player.play(b, 1000);
    EXPECT_TRUE(player.current_buffer.get().empty());
    EXPECT_EQ(player.state()->position.load(), 1000u); // at once
    e.commit();
    EXPECT_EQ(player.current_buffer.get(), b);
    EXPECT_EQ(player.position.get(), 1000u);
    e.step(64);
    EXPECT_EQ(player.position.get(), 1064u);
    // Faded in over 4 ms from the offset.
    const auto& left = io.last->recorded[0];
    // The block stepped before play() fills frames 0 to 63, so the play's first frame is 64.
    EXPECT_EQ(left[64], 0.f);
    EXPECT_GT(left[127], 0.f);
    EXPECT_LT(left[127], 1.f);
}

TEST_F(buffer_player_test, a_play_from_the_start_is_declicked_and_ends_at_zero)
{
    e.start();
    // These 256 frames outlast the 176-frame declick from the stream's start.
    for (int i = 0; i < 4; ++i)
        e.step(64);
    player.play(ones(100, 44100));
    e.step(64);
    // The fade-out of the previous play restarts the 4 ms declick.
    EXPECT_EQ(io.last->recorded[1][4 * 64], 0.f);
    EXPECT_NEAR(io.last->recorded[1][4 * 64 + 63], 63 / 176.f, 1e-6);
    EXPECT_EQ(player.position.get(), 64u);
    // Only 36 of the 100 frames are left, so the play ends inside this block.
    e.step(64);
    EXPECT_EQ(player.position.get(), 0u); // ended
    EXPECT_EQ(io.last->recorded[0].back(), 0.f);
}

TEST_F(buffer_player_test, a_third_play_while_two_sound_is_dropped)
{
    test::log_capture log;
    e.start();
    e.step(64);
    auto before = rt_warning_count(rt_warning::full_multi_buffer_reader);
    player.play(ones(44100, 44100));
    e.step(64);
    player.play(ones(44100, 44100));
    e.step(64); // the first fades out over 176 frames
    // The first play has fallen for 64 of its 176 frames and the second still sounds, so no reader
    // is idle.
    player.play(ones(44100, 44100));
    e.step(64);
    EXPECT_EQ(rt_warning_count(rt_warning::full_multi_buffer_reader), before + 1);
    EXPECT_TRUE(log.contains("warning full multi_buffer_reader!"));
}

TEST(buffer_player, unregisters_when_destroyed)
{
    store::state<settings, store::automatic_tag> requested{device()};
    test::scripted_io io;
    engine e{io, requested, [](error_type, const std::string&) {}};
    {
        buffer_player p{e};
        EXPECT_EQ(e.registered(), 1u);
        EXPECT_EQ(e.registered_committers(), 1u);
    }
    EXPECT_EQ(e.registered(), 0u);
    EXPECT_EQ(e.registered_committers(), 0u);
}

} // namespace
} // namespace osr::audio::processors

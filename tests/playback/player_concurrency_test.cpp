#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "osr/audio/io_interface.hpp"
#include "osr/playback/standalone_player.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback {
namespace {

using namespace testing;

// A real-time back-end: its own thread calls back as fast as it can, so the
// engine runs its worker thread while the test's thread commits.
class racing_io final : public audio::io_interface
{
public:
    class handle final : public handle_impl
    {
    public:
        handle(audio::settings s, prepare_fn prepare, process_fn process)
            : settings_{std::move(s)}, process_{std::move(process)},
              left_(static_cast<std::size_t>(settings_.buffer_size)),
              right_(static_cast<std::size_t>(settings_.buffer_size))
        {
            prepare(settings_);
            thread_ = std::thread{[this] {
                float* out[2] = {left_.data(), right_.data()};
                while (!stop_) {
                    {
                        test::realtime_scope rt;
                        process_(settings_.buffer_size, out, nullptr);
                    }
                    for (float v : left_)
                        if (v != 0.0f)
                            heard = true;
                    ++blocks;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }};
        }
        ~handle() override { close(); }
        bool running() const override { return thread_.joinable(); }
        void close() override
        {
            stop_ = true;
            if (thread_.joinable())
                thread_.join();
        }
        void step(audio::frames_t) override {}

        std::atomic<int> blocks{0};
        std::atomic<bool> heard{false};

    private:
        audio::settings settings_;
        process_fn process_;
        std::vector<float> left_, right_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override
    {
        auto h = std::make_unique<handle>(std::move(s), std::move(prepare), std::move(process));
        last = h.get();
        return h;
    }
    bool is_realtime() const override { return true; }

    handle* last = nullptr;
};

TEST(player_concurrency, playing_growing_and_transport_while_the_audio_thread_runs)
{
    racing_io io;
    store::state<audio::settings, store::automatic_tag> settings{test_settings(2, 256, 48000)};
    audio::engine engine{io, settings, [](audio::error_type, const std::string&) {}};
    piece p{2};
    p.section(1, 2.0, {{1, {make_region(1, 0.0, 1.0)}}, {2, {make_region(2, 0.5, 0.5)}}})
        .audio(1, ramp_audio(48000, 0.25f))
        .audio(2, ramp_audio(48000, -0.25f));
    model::form f = p.a.forms[id<model::form>(1)];
    f.start_probabilities = f.start_probabilities.set(sid(1), 100.0f);
    f.transition_probabilities = f.transition_probabilities.set({sid(1), sid(1)}, 100.0f);
    p.a.forms = p.a.forms.insert(f);
    model::playback_params params; // growing, dynamic
    {
        standalone_arrangement_player player{engine, p.a,     params,
                                             {},     p.cache, util::random_engine{3}};
        engine.start();
        player.play(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        int round = 0;
        while (std::chrono::steady_clock::now() < until) {
            engine.commit();
            if (++round % 50 == 0)
                player.pause();
            else if (round % 50 == 10)
                player.play(round % 100 == 10);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        player.stop();
        engine.commit();
        EXPECT_GT(io.last->blocks.load(), 10);
        EXPECT_TRUE(io.last->heard.load());
        EXPECT_FALSE(player.get().timeline.items.empty());
    }
    engine.stop();
}

} // namespace
} // namespace osr::playback

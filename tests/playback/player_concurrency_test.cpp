/*
 * Runs a player while its audio engine is called back from a second thread, so commits, transport
 * calls and meter readings on the test's thread overlap with block processing. The back-end starts
 * a thread that calls the engine's process function in a loop until it is closed, and reports
 * through two atomics what came out. One test plays, pauses and grows a timeline under this load.
 * The other measures a meter level offline, then demands exactly that level of every monitored
 * track after each commit. In both, the player is built before the engine starts and destroyed
 * before it stops, so its teardown also meets a running audio thread.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/io_interface.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/playback/standalone_player.hpp"
#include "osr/playback/track_monitoring_processor.hpp"
#include "osr/store/constant.hpp"
#include "tests/playback/fixture.hpp"
#include "tests/playback/recording_fixture.hpp"
#include "tests/support/temp_dir.hpp"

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
        // The buffers are sized from settings_, not from the moved-from parameter, which works
        // only because settings_ is declared before them. The thread starts in the body, once
        // prepare has returned and every member it reads exists.
        handle(audio::settings s, prepare_fn prepare, process_fn process, float input)
            : settings_{std::move(s)}, process_{std::move(process)},
              left_(static_cast<std::size_t>(settings_.buffer_size)),
              right_(static_cast<std::size_t>(settings_.buffer_size)),
              in_(static_cast<std::size_t>(settings_.buffer_size), input), input_{input != 0.0f}
        {
            prepare(settings_);
            thread_ = std::thread{[this] {
                float* out[2] = {left_.data(), right_.data()};
                float* in[2] = {in_.data(), in_.data()};
                while (!stop_) {
                    {
                        // The scope closes before the scan and the sleep, so only the engine's
                        // callback runs under it.
                        test::realtime_scope rt;
                        process_(settings_.buffer_size, out, input_ ? in : nullptr);
                    }
                    // Only the left channel is scanned, and heard is never reset: one nonzero
                    // sample in any block is enough.
                    for (float v : left_)
                        if (v != 0.0f)
                            heard = true;
                    ++blocks;
                    // A block of 256 frames at 48000 lasts about 5.3 ms, so with this pause the
                    // stream can run up to some 26 times faster than real time.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }};
        }
        // Joins before the members go: the thread uses the buffers through this, and destroying a
        // joinable std::thread terminates the program.
        ~handle() override { close(); }
        bool running() const override { return thread_.joinable(); }
        // A second call finds nothing to join, so an explicit close followed by the destructor
        // works. It must not come from the callback thread, which would be joining itself.
        void close() override
        {
            stop_ = true;
            if (thread_.joinable())
                thread_.join();
        }
        // Nothing to do, as the thread alone drives the blocks.
        void step(audio::frames_t) override {}

        std::atomic<int> blocks{0};
        std::atomic<bool> heard{false};

    private:
        audio::settings settings_;
        process_fn process_;
        std::vector<float> left_, right_, in_;
        bool input_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn) override
    {
        // The handle copies input here, so a value set after the start has no effect.
        auto h =
            std::make_unique<handle>(std::move(s), std::move(prepare), std::move(process), input);
        last = h.get();
        return h;
    }
    bool is_realtime() const override { return true; }

    // Every input channel holds this value; at 0 the callbacks get no input.
    float input = 0.0f;
    // Not owned: null before the first start, and dangling once the owner of the handle drops it.
    // Read it before the engine stops.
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
    // The section leads back to itself at 100, so the timeline can go on growing for the whole
    // test.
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
            // Pauses at rounds 50, 100, 150 and plays ten rounds after each: round 60 calls
            // play(false), round 110 play(true). Round 10 plays while already playing.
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
        // The player was given no sections, so items can only come from growth during the play.
        EXPECT_FALSE(player.get().timeline.items.empty());
    }
    engine.stop();
}

// A host that commits while the audio thread runs reads each monitored
// track's meter as the monitored input, whichever of the track's processors
// the engine lets publish first, in every construction.
TEST(player_concurrency, a_monitored_meter_reads_the_input_while_the_audio_thread_runs)
{
    // The level a constant input of 0.5 meters at: one block of a lone
    // monitoring processor, offline.
    const float level = [] {
        // Same channels, block size and rate as the racing engines below, since the levels are
        // compared as exact floats.
        rig r{test_settings(2, 256, 48000)};
        store::state<model::track, store::automatic_tag> track{model::track{}};
        store::state<std::pair<float, bool>, store::automatic_tag> meter{{0.0f, false}};
        track_monitoring_processor mon{r.engine, track, store::constant{true},
                                       store::writer<std::pair<float, bool>>(meter)};
        r.io.input = [](int, std::int64_t) { return 0.5f; };
        r.start();
        r.engine.step(256);
        return meter.get().first;
    }();
    // The meter starts at 0, so a level of 0 could not be told from a meter nobody wrote.
    ASSERT_GT(level, 0.0f);
    test::temp_dir tmp;
    // Declared after tmp, so the override ends before the directory goes.
    tmpdir_override tmpdir{tmp.path()};
    std::vector<std::unique_ptr<host_states>> kept; // new addresses for every construction
    for (int construction = 0; construction < 4; ++construction) {
        SCOPED_TRACE(construction);
        racing_io io;
        io.input = 0.5f;
        store::state<audio::settings, store::automatic_tag> settings{test_settings(2, 256, 48000)};
        audio::engine engine{io, settings, [](audio::error_type, const std::string&) {}};
        piece p{4};
        // No regions, so the tracks have no material of their own to meter beside the input.
        p.section(1, 8.0);
        kept.push_back(std::make_unique<host_states>(p));
        auto& h = *kept.back();
        model::cursor c;
        for (std::uint64_t t = 1; t <= 4; ++t)
            c.tracks = c.tracks.insert(tid(t));
        h.selection.set(model::selection{c});
        {
            arrangement_player player{
                engine,      arrangement_player::context_type{[](auto) {}, h.loop},
                h.timeline,  h.arrangement,
                h.params,    store::constant{h.p.cache},
                h.selection, store::constant{std::string{}},
                h.rec};
            engine.start();
            player.record(false);
            auto reads_level = [&] {
                for (std::uint64_t t = 1; t <= 4; ++t)
                    if (player.track_meters.at(tid(t)).get().first != level)
                        return false;
                return true;
            };
            // Until the audio thread has monitored a block (bounded), then
            // every reading.
            for (int k = 0; k < 5000 && !reads_level(); ++k) {
                // At 200 microseconds or more a round, 5000 rounds wait at least a second before
                // giving up.
                engine.commit();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ASSERT_TRUE(reads_level());
            int off = 0;
            for (int k = 0; k < 200; ++k) {
                engine.commit();
                // Counts the wrong readings instead of stopping at the first, so a failure shows
                // how many of the 200 were off.
                off += reads_level() ? 0 : 1;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            EXPECT_EQ(off, 0);
            player.stop_recording();
            engine.commit();
        }
        engine.stop();
    }
}

} // namespace
} // namespace osr::playback

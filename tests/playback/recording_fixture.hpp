#pragma once

// A recorder over an engine on the scripted back-end, with a synthetic input
// (channel c, frame i: (c + 1) / 8 + (i mod 1024) / 2^15, exact at 16 bits),
// the temporary folder inside the test's own folder, and a context that keeps
// every action the recorder dispatches.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/engine.hpp"
#include "osr/playback/playhead.hpp"
#include "osr/playback/recording_processor.hpp"
#include "osr/store/event_loop.hpp"
#include "osr/store/state.hpp"
#include "tests/playback/fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_io.hpp"

namespace osr::playback::testing {

struct captured_actions
{
    std::mutex mutex;
    std::vector<model::audio_cache_action> cache;
    std::vector<model::add_recorded_regions_action> edits;
    std::function<void()> on_action; // after each action, outside the lock

    std::vector<model::load_audio_ok_action> loaded();
    std::vector<model::recorded_regions> committed();
};

recording_context capturing_context(std::shared_ptr<captured_actions> c);

// What the engine's error callback was told, in order.
struct captured_errors
{
    std::mutex mutex;
    std::vector<std::pair<audio::error_type, std::string>> reports;

    std::vector<std::pair<audio::error_type, std::string>> get();
    audio::engine::error_callback callback();
};

inline float input_sample(int c, std::int64_t i)
{
    return static_cast<float>(c + 1) / 8.0f + static_cast<float>(i % 1024) / 32768.0f;
}

// Points TMPDIR at a folder for the scope's life.
struct tmpdir_override
{
    std::string old;
    bool had = false;
    explicit tmpdir_override(const std::filesystem::path& p);
    ~tmpdir_override();
};

// The frame (mod 1024) that input_sample gave v on channel c.
inline std::int64_t frame_of(float v, int c)
{
    return std::lround((v - static_cast<float>(c + 1) / 8.0f) * 32768.0f);
}

model::track named_track(std::uint64_t n, std::string name, std::vector<int> inputs);

// The rig's bodies are in recording_fixture.cpp: its states, engine and
// recorder are compiled once, not in every file that records.
struct recording_rig
{
    test::temp_dir tmp;
    tmpdir_override tmpdir{tmp.path()};
    test::scripted_io io;
    store::state<audio::settings, store::automatic_tag> settings;
    std::shared_ptr<captured_errors> errors = std::make_shared<captured_errors>();
    audio::engine engine;
    std::shared_ptr<captured_actions> actions = std::make_shared<captured_actions>();
    store::state<model::playback_params, store::automatic_tag> params{fixed_params()};
    store::state<model::arrangement, store::automatic_tag> arrangement{model::arrangement{}};
    store::state<persist::set<util::uuid_for<model::track>>, store::automatic_tag> armed{
        persist::set<util::uuid_for<model::track>>{}};
    store::state<std::string, store::automatic_tag> document{std::string{}};
    store::state<model::recording_settings, store::automatic_tag> rec_settings{
        model::recording_settings{}};
    playhead_processor playhead{engine, params};
    recording_processor recorder{
        engine, playhead, capturing_context(actions), arrangement, armed, document, rec_settings};

    explicit recording_rig(audio::settings s = test_settings(2, 512, 48000));
    ~recording_rig();

    // One armed track per entry, in track order.
    void tracks(const std::vector<model::track>& ts);

    void start();
    void render(std::int64_t frames);
    // One armed track, "Vox" on inputs 0 and 1, started and recorded for
    // `frames` frames by the rig's recorder.
    void record_vox(std::int64_t frames);
    recording_processor_state& state() { return *recorder.state(); }
};

// The private temporary folder of takes with TMPDIR at `tmp`.
inline std::filesystem::path temporary_recordings_of(const std::filesystem::path& tmp)
{
    return tmp / "ostrel" / "recordings";
}

// The private temporary folder a rig records into without a saved document.
inline std::filesystem::path temporary_recordings(const recording_rig& r)
{
    return temporary_recordings_of(r.tmp.path());
}

// Empty when the WAV file at `file` holds `left` and `right` sample for
// sample, else what differs.
std::string take_differs(const std::filesystem::path& file, const persist::vector<float>& left,
                         const persist::vector<float>& right);
// The same for the take of input channels 0 and 1 in `s`.
inline std::string take_differs(const std::filesystem::path& file,
                                const recording_processor_state& s)
{
    if (s.channels.size() < 2)
        return "the take has " + std::to_string(s.channels.size()) + " channels";
    return take_differs(file, s.channels[0], s.channels[1]);
}

// Frames that follow the input without a gap or a zero, on every channel.
inline void expect_whole_take(const recording_processor_state& s)
{
    ASSERT_FALSE(s.silence.empty());
    for (std::size_t c = 0; c < s.channels.size(); ++c) {
        const auto& ch = s.channels[c];
        ASSERT_EQ(ch.size(), s.silence.size());
        const auto base = frame_of(ch[0], static_cast<int>(c));
        for (std::size_t k = 0; k < ch.size(); ++k)
            ASSERT_EQ(frame_of(ch[k], static_cast<int>(c)),
                      (base + static_cast<std::int64_t>(k)) % 1024)
                << "channel " << c << " frame " << k;
    }
}

} // namespace osr::playback::testing

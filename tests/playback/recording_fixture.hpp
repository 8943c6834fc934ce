#pragma once

// A recorder over an engine on the scripted back-end, with a synthetic input
// (channel c, frame i: (c + 1) / 8 + (i mod 1024) / 2^15, exact at 16 bits),
// the temporary folder inside the test's own folder, and a context that keeps
// every action the recorder dispatches.

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    std::vector<model::load_audio_ok_action> loaded()
    {
        std::lock_guard lock{mutex};
        std::vector<model::load_audio_ok_action> out;
        for (auto& a : cache)
            if (auto* ok = std::get_if<model::load_audio_ok_action>(&a))
                out.push_back(*ok);
        return out;
    }
    std::vector<model::recorded_regions> committed()
    {
        std::lock_guard lock{mutex};
        std::vector<model::recorded_regions> out;
        for (auto& e : edits)
            for (auto& r : e.recordings)
                out.push_back(r);
        return out;
    }
};

inline recording_context capturing_context(std::shared_ptr<captured_actions> c)
{
    return recording_context{
        [c](auto a) {
            std::function<void()> hook;
            {
                std::lock_guard lock{c->mutex};
                hook = c->on_action;
                if constexpr (std::is_same_v<decltype(a), model::audio_cache_action>)
                    c->cache.push_back(a);
                else if (auto* r = std::get_if<model::add_recorded_regions_action>(&a.value))
                    c->edits.push_back(*r);
            }
            if (hook)
                hook();
        },
        std::make_shared<store::manual_event_loop>()};
}

inline float input_sample(int c, std::int64_t i)
{
    return static_cast<float>(c + 1) / 8.0f + static_cast<float>(i % 1024) / 32768.0f;
}

// Points TMPDIR at a folder for the scope's life.
struct tmpdir_override
{
    std::string old;
    bool had = false;
    explicit tmpdir_override(const std::filesystem::path& p)
    {
        if (const char* v = std::getenv("TMPDIR")) {
            had = true;
            old = v;
        }
        ::setenv("TMPDIR", p.c_str(), 1);
    }
    ~tmpdir_override()
    {
        if (had)
            ::setenv("TMPDIR", old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

// The frame (mod 1024) that input_sample gave v on channel c.
inline std::int64_t frame_of(float v, int c)
{
    return std::lround((v - static_cast<float>(c + 1) / 8.0f) * 32768.0f);
}

inline model::track named_track(std::uint64_t n, std::string name, std::vector<int> inputs)
{
    model::track t;
    t.id = tid(n);
    t.name = std::move(name);
    t.audio_inputs = persist::flex_vector<int>(inputs.begin(), inputs.end());
    return t;
}

struct recording_rig
{
    test::temp_dir tmp;
    tmpdir_override tmpdir{tmp.path()};
    test::scripted_io io;
    store::state<audio::settings, store::automatic_tag> settings;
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

    explicit recording_rig(audio::settings s = test_settings(2, 512, 48000))
        : settings{std::move(s)}, engine{io, settings, [](audio::error_type, const std::string&) {}}
    {
    }

    // One armed track per entry, in track order.
    void tracks(const std::vector<model::track>& ts)
    {
        model::arrangement a;
        persist::set<util::uuid_for<model::track>> set;
        for (const auto& t : ts) {
            a.tracks = a.tracks.insert(t);
            a.track_order = a.track_order.push_back(t.id);
            set = set.insert(t.id);
        }
        arrangement.set(a);
        armed.set(set);
    }

    void start()
    {
        engine.start();
        io.last->input = input_sample;
    }
    void render(std::int64_t frames)
    {
        const auto block = settings.get().buffer_size;
        for (std::int64_t done = 0; done < frames; done += block)
            engine.step(std::min(block, frames - done));
    }
    recording_processor_state& state() { return *recorder.state(); }
};

} // namespace osr::playback::testing

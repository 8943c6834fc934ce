#pragma once

#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/editor/editor.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace osr::model::test {

// The three-item fixture with an editor over its timeline.
struct edit_fixture : three_items
{
    editor e;

    edit_fixture() { refresh(); }

    // An editor whose timeline is `arr`'s own, the grid off.
    static editor with_timeline(const arrangement& arr)
    {
        editor ed;
        ed.timeline = initial_timeline(util::random_engine{}, arr, arr.timeline.ids);
        ed.view.grid_division = grid{0, {0, 0}};
        return ed;
    }

    // After the test changed the arrangement.
    void refresh()
    {
        e = with_timeline(a);
        state = e.timeline;
    }
};

inline lane lane_of(const arrangement& a, uuid_for<section> s, uuid_for<track> t)
{
    const section* sec = a.sections.find(s);
    if (sec == nullptr) {
        return {};
    }
    const lane* l = sec->regions.find(t);
    return l != nullptr ? *l : lane{};
}

inline region make_region(uuid_for<region> id, double start, double seconds_long,
                          double fade_in = 0.0, double fade_out = 0.0)
{
    region r;
    r.id = id;
    r.start_time = start;
    r.duration_raw = seconds_long;
    r.fade_in_duration = fade_in;
    r.fade_out_duration = fade_out;
    return r;
}

inline lane lane_from(std::initializer_list<region> regions)
{
    lane l;
    for (const auto& r : regions) {
        l = l.push_back(r);
    }
    return l;
}

// Every lane ordered by start, each region ending (by its raw length) before
// the next one starts, within a small tolerance for the arithmetic of cuts.
inline ::testing::AssertionResult lanes_are_sound(const arrangement& a)
{
    constexpr double tolerance = 1e-9;
    for (const auto& s : a.sections) {
        const double bpm = s.bpm.value_or(a.bpm);
        for (const auto& [track_id, regions] : s.regions) {
            for (std::size_t k = 0; k < regions.size(); ++k) {
                const auto& r = regions[k];
                if (r.duration_raw < -tolerance) {
                    return ::testing::AssertionFailure()
                           << "negative length in " << s.name << " at " << k;
                }
                if (k + 1 == regions.size()) {
                    continue;
                }
                const auto& next = regions[k + 1];
                if (r.start_time + r.duration_raw * bpm / 60.0 > next.start_time + tolerance) {
                    return ::testing::AssertionFailure()
                           << "overlap in " << s.name << " at " << k << ": " << r.start_time
                           << " + " << r.duration_raw << " s, next at " << next.start_time;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace osr::model::test

#include "osr/audio/buffer.hpp"
#include "osr/model/documents/audio_cache.hpp"

namespace osr::model::test {

inline uuid_for<audio_file_tag> audio_n(std::uint64_t n)
{
    return {0x400 + n, n};
}

// `seconds_long` of silence at 1 kHz.
inline audio::stereo_buffer silence(double seconds_long)
{
    const auto n = static_cast<std::size_t>(seconds_long * 1000.0);
    return audio::make_mono_buffer(persist::array<float>(n, 0.0f), 1000);
}

// Audio 1 decoded (4 s), 2 decoded (1 s), 3 loading, 4 failed, 5 absent.
inline audio_cache test_cache()
{
    audio_cache c;
    c.entries = c.entries.set(audio_n(1), {"/audio/kick.wav", silence(4.0)})
                    .set(audio_n(2), {"/audio/snare.wav", silence(1.0)})
                    .set(audio_n(3), {"/audio/hat.wav", audio_data_loading{}})
                    .set(audio_n(4), {"/audio/bad.wav", audio_data_error{"broken"}});
    return c;
}

inline const clipboard_time fixed_time{std::chrono::nanoseconds{1'700'000'000'000'000'000}};

} // namespace osr::model::test

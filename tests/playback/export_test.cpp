/*
 * Renders one piece three times, to a file on disk, to a file in memory and to the recording test
 * back-end, and checks that the samples agree. The piece has random choices and an endless
 * timeline, so each render builds it anew and gives its player the same seed. The two files are
 * compared exactly, then the device's floats are held against the disk file within a small
 * tolerance.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/audio_file.hpp"
#include "osr/audio/file_io.hpp"
#include "osr/playback/standalone_player.hpp"
#include "tests/playback/fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::playback {
namespace {

using namespace testing;

constexpr int rate = 44100;
constexpr std::int64_t length = 512 * 520; // whole blocks, about 6 s

// Two sections that follow each other for ever, with regions that overlap
// the boundaries, drawn with probabilities: the timeline grows while playing.
piece growing_piece()
{
    // At 120 bpm section 1 lasts 2 s and section 2 lasts 3 s, so one pass takes 5 s, less than the
    // 6 s rendered. Region 3 starts at beat 1, which is 0.5 s, and runs 3 s, so it ends 1.5 s
    // after section 1 does.
    piece p{2};
    auto a = make_region(1, 0.0, 2.5);
    auto b = make_region(2, 2.0, 1.5);
    b.probability = 50.0f;
    auto c = make_region(3, 1.0, 3.0);
    c.fade_in_duration = 0.1;
    c.fade_out_duration = 0.5;
    c.gain = 0.7f;
    p.section(1, 4.0, {{1, {a, b}}, {2, {c}}})
        .section(2, 6.0, {{1, {make_region(4, 0.5, 1.0)}}})
        .audio(1, ramp_audio(3 * rate, 0.2f, 1e-6f, rate))
        .audio(2, ramp_audio(2 * rate, -0.3f, 0.0f, rate))
        .audio(3, ramp_audio(3 * rate, 0.1f, 2e-6f, 48000)) // resampled
        .audio(4, ramp_audio(rate, 0.4f, -1e-6f, rate));
    // The containers hand back a changed copy from set and insert, so each result is assigned
    // back; inserting a form with the same id replaces the old one.
    model::form f = p.a.forms[id<model::form>(1)];
    f.start_probabilities = f.start_probabilities.set(sid(1), 100.0f);
    f.transition_probabilities = f.transition_probabilities.set({sid(1), sid(2)}, 100.0f);
    f.transition_probabilities = f.transition_probabilities.set({sid(2), sid(1)}, 100.0f);
    p.a.forms = p.a.forms.insert(f);
    auto t = p.a.tracks[tid(2)];
    t.panning = -0.4f;
    t.gain = 0.8f;
    p.a.tracks = p.a.tracks.insert(t);
    return p;
}

model::playback_params export_params()
{
    model::playback_params params;
    params.dynamic = false;
    params.expand = true;
    return params;
}

audio::settings file_settings(const std::string& device)
{
    audio::settings s;
    s.device = device;
    s.sample_rate = rate;
    s.channels = 2;
    s.buffer_size = 512;
    s.bit_depth = 32;
    s.in_channels = 0;
    return s;
}

void render_through(audio::io_interface& io, const audio::settings& s)
{
    store::state<audio::settings, store::automatic_tag> settings{s};
    audio::engine engine{io, settings,
                         [](audio::error_type, const std::string& text) { ADD_FAILURE() << text; }};
    {
        const piece p = growing_piece();
        standalone_arrangement_player player{engine, p.a,     export_params(),
                                             {},     p.cache, util::random_engine{42}};
        // Playing is requested before the engine starts, in the same order for each back-end, so
        // that the renders can be compared from frame 0.
        player.play(false);
        engine.start();
        for (std::int64_t done = 0; done < length; done += s.buffer_size)
            engine.step(s.buffer_size);
    }
    engine.stop();
}

TEST(export_equals_playback, virtual_offline_and_device_renders_hold_the_same_samples)
{
    test::temp_dir tmp;
    audio::offline_io offline;
    render_through(offline, file_settings((tmp / "offline.wav").string()));
    const auto from_disk = audio::load_file((tmp / "offline.wav").string());

    // The sink fills this string during the render, so it must outlive the back-end and is read
    // only afterwards.
    std::string bytes;
    audio::virtual_io in_memory{audio::virtual_io::memory_sink(bytes)};
    render_through(in_memory, file_settings("render.wav"));
    const auto from_memory = audio::load_file_from_content(bytes);

    ASSERT_EQ(from_disk.frames().value, length);
    ASSERT_EQ(from_memory.frames().value, length);
    EXPECT_TRUE(from_disk.left.samples == from_memory.left.samples);
    EXPECT_TRUE(from_disk.right.samples == from_memory.right.samples);

    // The same piece played on a device back-end, in floats.
    test_io device;
    auto s = file_settings("");
    render_through(device, s);
    ASSERT_EQ(device.recorded[0].size(), static_cast<std::size_t>(length));
    double energy = 0.0;
    for (std::int64_t i = 0; i < length; ++i) {
        const auto k = static_cast<std::size_t>(i);
        ASSERT_NEAR(from_disk.left.samples[k], device.recorded[0][k], 1e-6) << "frame " << i;
        ASSERT_NEAR(from_disk.right.samples[k], device.recorded[1][k], 1e-6) << "frame " << i;
        energy += std::abs(device.recorded[0][k]);
    }
    // Three silent renders would agree too. Over 266240 frames the sum passes 1000 only if the
    // mean level is above about 0.0038.
    EXPECT_GT(energy, 1000.0); // it did play
}

} // namespace
} // namespace osr::playback

/*
 * Renders through the two back-ends that write audio files, offline_io into a path and virtual_io
 * into a sink function, then decodes the result and compares it with what was rendered. Nothing
 * runs in the background here: a step calls the audio callback block by block and writes what it
 * returns. The file is complete only after the handle is destroyed, so the tests drop the handle,
 * or stop the engine, before reading. Some tests go through an engine with a sine source; the
 * others use recording_start, which starts the back-end directly and keeps its blocks, settings
 * and errors.
 */
#include "osr/audio/file_io.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "osr/audio/engine.hpp"
#include "osr/audio/processor.hpp"
#include "osr/store/state.hpp"
#include "tests/support/test_io.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::audio {
namespace {

constexpr double pi = 3.141592653589793;

// A 440 Hz sine on every channel; checks that it is given no input.
struct sine_state
{
    std::int64_t frame = 0;
    bool saw_input = false;
};

bool process(const std::shared_ptr<sine_state>& s, const context& ctx)
{
    // Latches: once a block has come with input, the flag stays set until the end of the render.
    s->saw_input = s->saw_input || ctx.input != nullptr || ctx.in_channels != 0;
    for (std::int64_t i = 0; i < ctx.frames.value; ++i) {
        // The phase comes from the frame number since the start, not from a running sum, so the
        // samples do not depend on how the render is cut into blocks.
        auto x = static_cast<float>(
            0.5 * std::sin(2 * pi * 440 * static_cast<double>(s->frame + i) / ctx.sample_rate));
        for (int c = 0; c < ctx.channels; ++c)
            ctx.output[c][i] = x;
    }
    s->frame += ctx.frames.value;
    return true;
}

void prepare(const std::shared_ptr<sine_state>& s, const settings&)
{
    // Prepare runs at registration and at each start, so a new stream begins at phase zero.
    s->frame = 0;
}

struct sine final : processor<sine_state>
{
    using processor::processor;
};

settings wav_settings(std::string device)
{
    // The device is the path of the target, and its extension chooses the format: the tests below
    // get other encodings by changing it.
    settings s;
    s.device = std::move(device);
    s.bit_depth = 32;
    return s;
}

TEST(virtual_io, renders_one_second_of_sine_into_memory_exactly)
{
    std::string bytes;
    virtual_io target{virtual_io::memory_sink(bytes)};
    test::realtime_checked_io io{target};
    store::state<settings, store::automatic_tag> requested{wav_settings("render.wav")};
    std::vector<std::pair<error_type, std::string>> errors;
    {
        engine e{io, requested,
                 [&](error_type t, const std::string& s) { errors.emplace_back(t, s); }};
        sine source{e};
        e.start();
        e.step(44100);
        EXPECT_FALSE(source.state()->saw_input);
        e.stop(); // the file is complete once the handle is gone
    }
    EXPECT_TRUE(errors.empty());
    // 44 bytes is a plain WAV header, so more than that means that samples were written.
    ASSERT_GT(bytes.size(), 44u);
    std::uint32_t riff_size = 0;
    // The four bytes at offset 4 hold the RIFF size, which counts all that follows the first eight
    // bytes of the file.
    std::memcpy(&riff_size, bytes.data() + 4, 4);
    EXPECT_EQ(riff_size, bytes.size() - 8); // completed by seeking back

    test::temp_dir dir;
    test::write_bytes(dir / "render.wav", bytes);
    auto decoded = test::read_audio_file(dir / "render.wav");
    ASSERT_EQ(decoded.channels, 2);
    ASSERT_EQ(decoded.sample_rate, 44100);
    ASSERT_EQ(decoded.frames(), 44100);
    for (std::int64_t i = 0; i < 44100; ++i) {
        auto expected =
            static_cast<float>(0.5 * std::sin(2 * pi * 440 * static_cast<double>(i) / 44100));
        // Samples are interleaved, so channel c of frame i is at 2 * i + c. The tolerance is far
        // below the rounding of a 16-bit file, about 1.5e-5, so a lower bit depth than requested
        // would fail.
        for (int c = 0; c < 2; ++c)
            ASSERT_NEAR(decoded.samples[static_cast<std::size_t>(i * 2 + c)], expected, 1e-8)
                << "frame " << i;
    }
}

// The frames of each callback of a handle started without an engine.
struct recording_start
{
    std::vector<std::int64_t> blocks;
    std::vector<settings> prepared;
    std::vector<std::pair<error_type, std::string>> errors;

    // Sample i of channel c; 0.25 unless set.
    std::function<float(int, std::int64_t)> sample;
    // Frames since the start, so that sample sees one continuous count across blocks and steps.
    std::int64_t frame = 0;

    // The callbacks capture this, so the recorder has to outlive the handle; the tests declare it
    // first.
    std::unique_ptr<io_interface::handle_impl> operator()(io_interface& io, settings s)
    {
        // Read before s is moved into start below.
        const int channels = s.channels;
        return io.start(
            std::move(s), [this](settings p) { prepared.push_back(p); },
            [this, channels](frames_t n, float** out, float** in) {
                EXPECT_EQ(in, nullptr);
                blocks.push_back(n.value);
                for (std::int64_t i = 0; i < n.value; ++i)
                    for (int c = 0; c < channels; ++c)
                        out[c][i] = sample ? sample(c, frame + i) : 0.25f;
                frame += n.value;
            },
            [this](error_type t, const std::string& text) { errors.emplace_back(t, text); });
    }
};

TEST(offline_io, steps_render_in_blocks_of_the_buffer_size)
{
    test::temp_dir dir;
    offline_io io;
    recording_start run;
    auto s = wav_settings((dir / "out.wav").string());
    // Asks for an input on purpose; an offline render must drop it.
    s.input_device = "mic";
    {
        auto h = run(io, s);
        EXPECT_TRUE(h->running());
        // A step of no frames makes no callback, not even one with an empty block.
        h->step(0);
        EXPECT_TRUE(run.blocks.empty());
        h->step(1024);
        h->step(1025);
        h->step(2048);
        h->step(1500);
        // Each step is cut on its own: 1025 gives 1024 and 1, 1500 gives 1024 and 476. A remainder
        // is not carried over into the next step.
        EXPECT_EQ(run.blocks, (std::vector<std::int64_t>{1024, 1024, 1, 1024, 1024, 1024, 476}));
    }
    // The requested settings, except that there is no input.
    ASSERT_EQ(run.prepared.size(), 1u);
    settings expected = s;
    expected.input_device = "";
    expected.in_channels = 0;
    EXPECT_EQ(run.prepared[0], expected);
    auto decoded = test::read_audio_file(dir / "out.wav");
    EXPECT_EQ(decoded.frames(), 1024 + 1025 + 2048 + 1500);
    EXPECT_EQ(decoded.samples.back(), 0.25f);
}

// Past several periods of the writeback that runs along a long render, the
// file holds the bytes that the same render gives in memory.
TEST(offline_io, a_long_render_writes_the_bytes_of_a_render_in_memory)
{
    // 787209 frames: 768 full blocks of 1024 and a last one of 777, so the end of the file falls
    // within a block.
    constexpr std::int64_t frames = 3 * (std::int64_t{1} << 18) + 777;
    // One function for both targets, so the back-end is the only difference between the two
    // renders.
    auto render = [](io_interface& target, const std::string& device) {
        store::state<settings, store::automatic_tag> requested{wav_settings(device)};
        std::vector<std::pair<error_type, std::string>> errors;
        {
            engine e{target, requested,
                     [&](error_type t, const std::string& s) { errors.emplace_back(t, s); }};
            sine source{e};
            e.start();
            e.step(frames);
            e.stop();
        }
        EXPECT_TRUE(errors.empty());
    };
    std::string bytes;
    virtual_io memory{virtual_io::memory_sink(bytes)};
    render(memory, "render.wav");
    test::temp_dir dir;
    offline_io file;
    render(file, (dir / "render.wav").string());
    const auto written = test::read_bytes(dir / "render.wav");
    ASSERT_EQ(written.size(), bytes.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two files of over 6 MB.
    EXPECT_TRUE(written == bytes);
    EXPECT_EQ(test::read_audio_file(dir / "render.wav").frames(), frames);
}

TEST(offline_io, a_target_in_a_missing_directory_throws_naming_the_path)
{
    test::temp_dir dir;
    offline_io io;
    auto path = (dir / "missing" / "out.wav").string();
    recording_start run;
    try {
        run(io, wav_settings(path));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix; the system's own reason follows and is left
        // open.
        EXPECT_EQ(std::string{e.what()}.rfind("error while opening file '" + path + "': ", 0), 0u)
            << e.what();
    }
    // The file is opened before anything is prepared, so a failed start leaves the processors
    // alone.
    EXPECT_TRUE(run.prepared.empty());
    EXPECT_THROW(run(io, wav_settings((dir / "out.xyz").string())), std::runtime_error);
}

TEST(offline_io, writes_lossy_formats_with_the_compression_level)
{
    test::temp_dir dir;
    offline_io io;
    recording_start run;
    auto s = wav_settings((dir / "out.ogg").string());
    s.compression = 0.9;
    // The handle is a temporary and goes at the end of this statement, which closes the file
    // before it is read.
    run(io, s)->step(4096);
    auto decoded = test::read_audio_file(dir / "out.ogg");
    EXPECT_EQ(decoded.frames(), 4096);
}

// The encoders that open on a full disk fail at their first write; the text
// names the file and the system's reason, and nothing is printed.
TEST(offline_io, a_full_disk_reports_the_system_reason)
{
    test::temp_dir dir;
    offline_io io;
    for (const std::string ext : {".flac", ".ogg", ".mp3"}) {
        SCOPED_TRACE(ext);
        const auto path = dir / ("full" + ext);
        // Linux answers every write to /dev/full as a disk without space would. The link gives it
        // a name whose extension chooses the encoder.
        std::filesystem::create_symlink("/dev/full", path);
        recording_start run;
        auto s = wav_settings(path.string());
        s.bit_depth = 16;
        ::testing::internal::CaptureStdout();
        auto h = run(io, s);
        h->step(8192);
        // Closing is part of what is captured: an encoder could still print something while it
        // ends.
        h.reset();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(run.errors.empty());
        EXPECT_EQ(run.errors[0].first, error_type::file);
        EXPECT_EQ(run.errors[0].second, "error while writing file '" + path.string() +
                                            "': System error : No space left on device.");
    }
}

// Full scale and past it, 1,024 frames of each, on the left; the opposite
// sign on the right.
float full_scale_sample(int c, std::int64_t i)
{
    constexpr float levels[] = {1.0f, -1.0f, 1.25f, -1.25f};
    // 4096 frames go through each level once: frame 0 has 1.0, 1024 has -1.0, 2048 has 1.25 and
    // 3072 has -1.25.
    const float x = levels[(i / 1024) % 4];
    return c == 0 ? x : -x;
}

// Both back-ends clip every integer encoding at full scale with the
// sample's sign, 1.0 at the largest positive sample and -1.0 at the full
// negative one, never wrapping.
TEST(file_back_ends, integer_encodes_clip_at_full_scale_with_their_sign)
{
    test::temp_dir dir;
    for (const auto& f : test::written_integer_formats()) {
        SCOPED_TRACE(f.extension + " at " + std::to_string(f.bits) + " bits");
        const auto file = dir / ("file" + f.extension);
        const auto memory = dir / ("memory" + f.extension);
        std::string bytes;
        offline_io on_disk;
        virtual_io in_memory{virtual_io::memory_sink(bytes)};
        // For the virtual back-end the name is no path; its extension still chooses the encoding,
        // while the bytes go to the sink.
        for (const auto& [io, device] : {std::pair<io_interface*, std::string>{&on_disk, file},
                                         {&in_memory, "x" + f.extension}}) {
            recording_start run;
            run.sample = full_scale_sample;
            auto s = wav_settings(device);
            s.bit_depth = f.bits;
            run(*io, s)->step(4096);
            EXPECT_TRUE(run.errors.empty());
        }
        test::write_bytes(memory, bytes);
        // The largest positive sample depends on the bit depth. The negative end reads back as the
        // smallest int at every depth.
        const int top = test::full_scale_int(f.bits);
        for (const auto& path : {file, memory}) {
            SCOPED_TRACE(path.filename().string());
            const auto got = test::read_audio_ints(path);
            ASSERT_EQ(got.size(), 2u * 4096u);
            for (std::int64_t i = 0; i < 4096; ++i)
                for (int c = 0; c < 2; ++c) {
                    const int v = got[static_cast<std::size_t>(2 * i + c)];
                    // No level is zero, so the sign alone tells which end to expect, and a sample
                    // that wrapped would turn up at the opposite one.
                    if (full_scale_sample(c, i) > 0.0f)
                        ASSERT_EQ(v, top) << "frame " << i << " channel " << c;
                    else
                        ASSERT_EQ(v, std::numeric_limits<int>::min())
                            << "frame " << i << " channel " << c;
                }
        }
    }
}

// A disk that fills up is told once, naming the file: during a step, or as
// the handle goes when the encoder writes only then what it held (the last
// frames of FLAC, ALAC's packet table), which libsndfile's close passes
// over.
TEST(offline_io, a_full_disk_is_told_once_also_when_the_file_closes)
{
    test::temp_dir outer;
    const auto mnt = outer.path() / "mnt";
    std::filesystem::create_directory(mnt);
    // The callback hands its result back as text, empty when all went well, and the expectations
    // are made on that report afterwards.
    const auto report = test::run_in_mount_namespace([&]() -> std::string {
        // A block of 1024 frames, two channels and 16 bits takes 4096 bytes, so plain samples fill
        // these 64 KiB after about 16 blocks; the 40 allowed below are well beyond that.
        test::mount_tmpfs(mnt, 64 * 1024);
        std::uint32_t x = 3;
        // Noise, because FLAC would shrink a regular signal until it fits. The fixed seed repeats
        // the same sequence, and the values lie from -0.5 up to but not including 0.5.
        const auto noise = [&x](int, std::int64_t) {
            x = x * 1664525u + 1013904223u;
            return static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
        };
        for (const std::string ext : {".caf", ".wav", ".flac"}) {
            const auto path = (mnt / ("take" + ext)).string();
            offline_io io;
            recording_start run;
            run.sample = noise;
            auto s = wav_settings(path);
            s.bit_depth = 16;
            auto h = run(io, s);
            for (int i = 0; i < 40 && run.errors.empty(); ++i)
                h->step(1024);
            // May bring the first report, when the encoder held data back, but must not add a
            // second one to a report made during a step.
            h.reset();
            const std::string told = "error while writing file '" + path +
                                     "': System error : No space left on device.";
            if (run.errors.size() != 1 || run.errors[0].first != error_type::file ||
                run.errors[0].second != told)
                return ext + ": told " + std::to_string(run.errors.size()) + " times: " +
                       (run.errors.empty() ? std::string{} : run.errors[0].second);
            // Frees the space, so the next format starts on an empty disk.
            std::filesystem::remove(path);
        }
        return {};
    });
    // Where the system does not allow a mount namespace the test is skipped, not failed.
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST(virtual_io, a_failing_sink_reports_a_file_error_and_ends_the_step)
{
    std::string bytes;
    auto memory = virtual_io::memory_sink(bytes);
    bool full = false;
    // Returning 0 tells the back-end that none of the n bytes were taken; otherwise the call is
    // passed on to the sink in memory.
    virtual_io io{[&](const unsigned char* d, std::size_t n, std::size_t at) -> std::size_t {
        return full ? 0 : memory(d, n, at);
    }};
    recording_start run;
    auto s = wav_settings("x.wav");
    s.bit_depth = 16;
    auto h = run(io, s);
    h->step(1024);
    EXPECT_TRUE(run.errors.empty());
    full = true;
    h->step(4096);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].first, error_type::file);
    // One block from the first step and one from the second, which would have had four. The failed
    // block was rendered before its write could fail.
    EXPECT_EQ(run.blocks.size(), 2u); // the step stopped after the failed block
    full = false;
    h->step(1024); // later steps try again
    EXPECT_EQ(run.blocks.size(), 3u);
}

TEST(virtual_io, an_engine_step_stops_at_a_write_error)
{
    bool full = false;
    std::string bytes;
    auto memory = virtual_io::memory_sink(bytes);
    virtual_io io{[&](const unsigned char* d, std::size_t n, std::size_t at) -> std::size_t {
        return full ? 0 : memory(d, n, at);
    }};
    store::state<settings, store::automatic_tag> requested{wav_settings("x.wav")};
    std::vector<error_type> errors;
    engine e{io, requested, [&](error_type t, const std::string&) { errors.push_back(t); }};
    sine source{e};
    e.start();
    full = true;
    e.step(8 * 1024);
    EXPECT_EQ(errors, std::vector<error_type>{error_type::file});
    // Of eight blocks only the first was processed: the engine ends its step as well, and the
    // error reached the callback without a separate commit.
    EXPECT_EQ(source.state()->frame, 1024);
}

} // namespace
} // namespace osr::audio

#include "osr/audio/alac_file.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "osr/audio/audio_file.hpp"
#include "osr/audio/file_io.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/ffmpeg_reader.hpp"
#include "tests/support/header_reads.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::audio {
namespace {

constexpr int rate = 44100;

enum class content
{
    tones,              // a sine a side
    partials_and_noise, // six partials a side over noise at -43 dBFS
    full_scale_noise,   // independent on each channel, none of it compresses
};

const char* name_of(content c)
{
    switch (c) {
    case content::tones:
        return "tones";
    case content::partials_and_noise:
        return "partials and noise";
    default:
        return "full-scale noise";
    }
}

// Sample i of channel c of `what`, the same wherever it is asked for.
float sample_of(content what, int c, std::int64_t i)
{
    const double t = static_cast<double>(i) / rate;
    // A hash of the position: noise that any writer draws alike.
    auto noise = [&] {
        std::uint64_t x = static_cast<std::uint64_t>(i) * 2 + static_cast<std::uint64_t>(c) + 1;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<float>(x >> 40) / static_cast<float>(1u << 23) - 1.0f;
    };
    switch (what) {
    case content::tones:
        return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * (c ? 661.0 : 440.0) * t));
    case content::partials_and_noise: {
        double v = 0.0;
        for (int k = 1; k <= 6; ++k)
            v += 0.12 / k *
                 std::sin(2 * std::numbers::pi * (c ? 164.8 : 110.0) * k * t + 0.3 * k + c);
        return static_cast<float>(v) + 0.007f * noise();
    }
    default:
        return noise();
    }
}

stereo_buffer buffer_of(content what, std::int64_t frames)
{
    std::vector<float> l(static_cast<std::size_t>(frames)), r(l.size());
    for (std::int64_t i = 0; i < frames; ++i) {
        l[static_cast<std::size_t>(i)] = sample_of(what, 0, i);
        r[static_cast<std::size_t>(i)] = sample_of(what, 1, i);
    }
    if (frames == 0)
        return make_mono_buffer({}, rate);
    return {buffer{persist::array<float>(l.begin(), l.end()), rate},
            buffer{persist::array<float>(r.begin(), r.end()), rate}};
}

settings caf(int bits, const std::string& device = ".caf", int channels = 2)
{
    settings s;
    s.device = device;
    s.sample_rate = rate;
    s.channels = channels;
    s.bit_depth = bits;
    s.buffer_size = 1000; // blocks that do not fall on packets
    return s;
}

// "" when the file at `path` reads, with libsndfile's plain int read, with
// the library's own decode and with FFmpeg's, as the integer conversion of
// `sample` for `frames` frames of `channels`; else the first difference.
std::string read_back_error(const std::filesystem::path& path, int bits, int channels,
                            std::int64_t frames,
                            const std::function<float(int, std::int64_t)>& sample)
{
    const auto at = [](std::int64_t i, int c, int n) {
        return static_cast<std::size_t>(i * n + c);
    };
    std::vector<int> want(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            want[at(i, c, channels)] = test::plain_integer(sample(c, i), bits);

    int read_channels = 0;
    const auto ints = test::read_audio_ints(path, &read_channels);
    if (read_channels != channels || ints.size() != want.size())
        return "libsndfile reads " + std::to_string(ints.size()) + " samples of " +
               std::to_string(read_channels) + " channels";
    for (std::size_t k = 0; k < want.size(); ++k)
        if (ints[k] != want[k])
            return "libsndfile: sample " + std::to_string(k) + " reads " +
                   std::to_string(ints[k]) + " for " + std::to_string(want[k]);

    // The library's own count of the header, which counts no empty file.
    const std::string bytes = test::read_bytes(path);
    const auto counted = test::count_of(bytes);
    if (frames > 0 && (!counted || counted->frames != static_cast<std::uint64_t>(frames) ||
                       counted->channels != static_cast<std::uint64_t>(channels)))
        return "the header read counts another length";

    const auto decoded = load_file(path.string());
    if (decoded.frames().value != frames)
        return "load_file decodes " + std::to_string(decoded.frames().value) + " frames";
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < std::min(channels, 2); ++c) {
            const float got = (c == 0 ? decoded.left : decoded.right)
                                  .samples[static_cast<std::size_t>(i)];
            const float w = static_cast<float>(std::ldexp(want[at(i, c, channels)], -31));
            if (got != w)
                return "load_file: frame " + std::to_string(i) + " channel " +
                       std::to_string(c) + " decodes " + std::to_string(got);
        }

    // FFmpeg's CAF reader takes no file without packets.
    if (frames == 0)
        return {};
    const auto other = test::ffmpeg_read(path);
    if (other.channels != channels || other.ints != want)
        return "FFmpeg reads " + std::to_string(other.frames()) + " frames of " +
               std::to_string(other.channels) + " channels, not the same samples";
    return {};
}

std::string read_back_error(const std::filesystem::path& path, int bits, content what,
                            std::int64_t frames)
{
    // Two empty channels are written as one.
    return read_back_error(path, bits, frames == 0 ? 1 : 2, frames,
                           [what](int c, std::int64_t i) { return sample_of(what, c, i); });
}

// Renders `frames` frames of `sample` through a file back-end, in the
// settings' blocks; the errors it tells.
std::vector<std::string> render(io_interface& io, const settings& s, std::int64_t frames,
                                const std::function<float(int, std::int64_t)>& sample)
{
    std::vector<std::string> errors;
    std::int64_t frame = 0;
    const int channels = s.channels;
    {
        auto h = io.start(
            s, [](settings) {},
            [&](frames_t n, float** out, float**) {
                for (std::int64_t i = 0; i < n.value; ++i)
                    for (int c = 0; c < channels; ++c)
                        out[c][i] = sample(c, frame + i);
                frame += n.value;
            },
            [&](error_type, const std::string& text) { errors.push_back(text); });
        h->step(frames);
        h->close();
    }
    return errors;
}

struct alac_case
{
    int bits;
    content what;
    std::int64_t frames;
};

std::string describe(const alac_case& c)
{
    return std::to_string(c.bits) + " bits, " + name_of(c.what) + ", " + std::to_string(c.frames) +
           " frames";
}

// Every written depth and content at the lengths around a packet of 4,096
// frames (none, one frame, a packet less one, a packet, a packet and a
// frame, three and a frame), from a file and from memory.
TEST(alac_files, read_back_exactly_at_every_length_around_a_packet)
{
    test::temp_dir dir;
    for (const int bits : {16, 24})
        for (const content what :
             {content::tones, content::partials_and_noise, content::full_scale_noise})
            for (const std::int64_t frames : {0, 1, 4095, 4096, 4097, 3 * 4096 + 1}) {
                const alac_case c{bits, what, frames};
                SCOPED_TRACE(describe(c));
                const auto in = buffer_of(what, frames);
                const auto file = dir / "file.caf";
                save_file(in, caf(bits), file.string());
                EXPECT_EQ(read_back_error(file, bits, what, frames), "");
                const auto memory = dir / "memory.alac";
                test::write_bytes(memory, save_file_content(in, caf(bits, ".alac")));
                EXPECT_EQ(read_back_error(memory, bits, what, frames), "");
                EXPECT_EQ(test::read_bytes(memory), test::read_bytes(file));
            }
}

// Long files, where libsndfile's own encoder overran its packet table (24
// bits from 9 s of partials over noise; 16 bits with loud noise) and stored
// wrong samples in every packet that did not compress: saved, rendered to
// a file and to a sink in blocks that do not fall on packets, and one of
// two minutes saved.
TEST(alac_files, long_files_read_back_exactly_through_every_writer)
{
    test::temp_dir dir;
    const alac_case cases[] = {
        {24, content::partials_and_noise, 9 * rate + 1},
        {16, content::full_scale_noise, 20 * rate},
        {24, content::full_scale_noise, 20 * rate},
        {24, content::partials_and_noise, 20 * rate + 4095},
        {16, content::tones, 20 * rate - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c));
        const auto sample = [&c](int ch, std::int64_t i) { return sample_of(c.what, ch, i); };
        const auto saved = dir / "saved.caf";
        save_file(buffer_of(c.what, c.frames), caf(c.bits), saved.string());
        EXPECT_EQ(read_back_error(saved, c.bits, c.what, c.frames), "");

        const auto rendered = dir / "rendered.caf";
        offline_io offline;
        EXPECT_TRUE(render(offline, caf(c.bits, rendered.string()), c.frames, sample).empty());
        EXPECT_EQ(read_back_error(rendered, c.bits, c.what, c.frames), "");

        std::string bytes;
        virtual_io sink{virtual_io::memory_sink(bytes)};
        EXPECT_TRUE(render(sink, caf(c.bits), c.frames, sample).empty());
        const auto sunk = dir / "sunk.caf";
        test::write_bytes(sunk, bytes);
        EXPECT_EQ(read_back_error(sunk, c.bits, c.what, c.frames), "");
    }
    const alac_case two_minutes{24, content::partials_and_noise, 120 * rate};
    SCOPED_TRACE(describe(two_minutes));
    const auto path = dir / "two_minutes.caf";
    save_file(buffer_of(two_minutes.what, two_minutes.frames), caf(24), path.string());
    EXPECT_EQ(read_back_error(path, 24, two_minutes.what, two_minutes.frames), "");
}

// A render of up to 8 channels keeps them in their order, as libsndfile
// reads them (FFmpeg by its names of ALAC's channels); more are refused
// before the file is made.
TEST(alac_files, a_render_of_up_to_eight_channels_reads_back_in_order)
{
    test::temp_dir dir;
    const std::int64_t frames = 2 * 4096 + 3;
    for (const int bits : {16, 24})
        for (const int channels : {1, 3, 4, 5, 6, 7, 8}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) +
                         " channels");
            // Noise on every channel but one, a tone there: each is told apart.
            const auto sample = [channels](int c, std::int64_t i) {
                return c == channels / 2 ? sample_of(content::tones, 0, i)
                                         : sample_of(content::full_scale_noise, c % 2, i + 7 * c);
            };
            const auto path = dir / ("multi" + std::to_string(channels) + ".caf");
            offline_io offline;
            EXPECT_TRUE(render(offline, caf(bits, path.string(), channels), frames, sample).empty());
            EXPECT_EQ(read_back_error(path, bits, channels, frames, sample), "");
        }
    const auto nine = dir / "nine.caf";
    offline_io offline;
    EXPECT_THROW(render(offline, caf(16, nine.string(), 9), 10, [](int, std::int64_t) {
        return 0.0f;
    }),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(nine));
}

// 20 and 32 bits cannot be written exactly: every writer refuses them, with
// the depths that are written, before a file exists.
TEST(alac_files, depths_no_encoder_writes_exactly_are_refused_before_a_file_exists)
{
    test::temp_dir dir;
    const auto in = buffer_of(content::tones, 100);
    for (const int bits : {20, 32})
        for (const std::string device : {".caf", ".alac"}) {
            SCOPED_TRACE(device + " at " + std::to_string(bits) + " bits");
            const std::string refusal = "cannot write ALAC with " + std::to_string(bits) +
                                        "-bit samples exactly: no encoder here stores them; use "
                                        "16 or 24 bits";
            const auto expect_refused = [&](const std::function<void()>& write) {
                try {
                    write();
                    ADD_FAILURE() << "written";
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(e.what(), refusal);
                }
            };
            const auto path = dir / ("song" + device);
            expect_refused([&] { save_file(in, caf(bits, device), path.string()); });
            expect_refused([&] { save_file_content(in, caf(bits, device)); });
            offline_io offline;
            expect_refused(
                [&] { render(offline, caf(bits, path.string()), 10, [](int, std::int64_t) {
                          return 0.0f;
                      }); });
            std::string bytes;
            virtual_io sink{virtual_io::memory_sink(bytes)};
            expect_refused([&] {
                render(sink, caf(bits, device), 10, [](int, std::int64_t) { return 0.0f; });
            });
            EXPECT_TRUE(bytes.empty());
            EXPECT_FALSE(std::filesystem::exists(path));
        }
}

// The writer's own failures: a full device names the system's reason, and a
// sink that takes nothing fails the open.
TEST(alac_files, a_failed_write_says_why)
{
    const auto in = buffer_of(content::full_scale_noise, 5000);
    try {
        save_file(in, caf(24), "/dev/full");
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()},
                  "error while writing file '/dev/full': System error : No space left on device.");
    }
    virtual_io refusing{[](const unsigned char*, std::size_t, std::size_t) { return 0; }};
    EXPECT_THROW(render(refusing, caf(16), 10, [](int, std::int64_t) { return 0.0f; }),
                 std::runtime_error);
}

} // namespace
} // namespace osr::audio

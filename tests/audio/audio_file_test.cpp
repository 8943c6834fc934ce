#include "osr/audio/audio_file.hpp"
#include "osr/audio/audio_file_vio.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/alloc_scope.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/failing_libc.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/header_reads.hpp"
#include "tests/support/long_audio_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace osr::audio;
using osr::test::temp_dir_test;
using ::testing::AllOf;
using ::testing::HasSubstr;

stereo_buffer sine_buffer(int rate, std::size_t frames, bool mono, float amplitude = 0.5f)
{
    std::vector<float> l(frames), r(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        l[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * t));
        r[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 660 * t));
    }
    if (mono)
        return make_mono_buffer(osr::persist::array<float>(l.begin(), l.end()), rate);
    return stereo_buffer{buffer{osr::persist::array<float>(l.begin(), l.end()), rate},
                         buffer{osr::persist::array<float>(r.begin(), r.end()), rate}};
}

settings output(const std::string& device, int rate, int bits = 16)
{
    settings s;
    s.device = device;
    s.sample_rate = rate;
    s.bit_depth = bits;
    return s;
}

double rms(const buffer& b, std::size_t from, std::size_t to)
{
    double sum = 0;
    to = std::min(to, b.samples.size());
    for (std::size_t i = from; i < to; ++i)
        sum += double(b.samples[i]) * b.samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

TEST(sndfile_format, extension_in_any_case_and_position)
{
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    for (const char* name : {".WAV", ".wav", "take.Wav", "/a/b/song.wav"})
        EXPECT_EQ(detail::get_sndfile_format(name, 16), wav16) << name;
    EXPECT_EQ(wav16, 0x10002);
    EXPECT_EQ(detail::get_sndfile_format(".aiff", 24), 0x20003);
    EXPECT_EQ(detail::get_sndfile_format(".flac", 32), 0x170004);
    EXPECT_EQ(detail::get_sndfile_format(".caf", 20), 0x180071);
    EXPECT_EQ(detail::get_sndfile_format(".alac", 32), 0x180073);
    EXPECT_EQ(detail::get_sndfile_format("x.caf", 16), 0x180070);
    EXPECT_EQ(detail::get_sndfile_format(".ogg", 7), 0x200060);
    EXPECT_EQ(detail::get_sndfile_format(".opus", 0), 0x200064);
    EXPECT_EQ(detail::get_sndfile_format("song.MP3", 99), 0x230082);
}

TEST(sndfile_format, unknown_extensions_and_bit_depths_fail)
{
    struct bad
    {
        const char* name;
        int bits;
        const char* message;
    };
    for (auto [name, bits, message] :
         {bad{"wav", 16, "unknown extension: "}, bad{"a.aif", 16, "unknown extension: .aif"},
          bad{"a.WAVE", 16, "unknown extension: .wave"}, bad{"", 16, "unknown extension: "},
          bad{".flac", 20, "invalid bit depth: 20"}, bad{".wav", 8, "invalid bit depth: 8"},
          bad{".caf", 8, "invalid bit depth: 8"}}) {
        try {
            detail::get_sndfile_format(name, bits);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(sndfile_format, lossy_codes)
{
    EXPECT_TRUE(detail::is_lossy_sndfile_format(0x200060));
    EXPECT_TRUE(detail::is_lossy_sndfile_format(0x200064));
    EXPECT_TRUE(detail::is_lossy_sndfile_format(0x230082));
    EXPECT_FALSE(detail::is_lossy_sndfile_format(0x170002));
    EXPECT_FALSE(detail::is_lossy_sndfile_format(0x180070));
}

TEST(sndfile_format, unwritable_configurations_fail_before_encoding)
{
    auto buf = sine_buffer(44100, 1000, false);
    EXPECT_THAT([&] { save_file_content(buf, output(".flac", 44100, 32)); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("FLAC")));
    EXPECT_THAT([&] { save_file_content(buf, output(".opus", 44100)); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("44100 Hz")));
    EXPECT_NO_THROW(save_file_content(buf, output(".opus", 48000)));
    EXPECT_THAT([&] { save_file_content(buf, output(".mp3", 96000)); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("MPEG layer III at 96000")));
    EXPECT_THAT([&] { save_file_content(buf, output(".ogg", 384000)); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("Vorbis")));
    EXPECT_THROW(detail::check_writable_sndfile_format(SF_FORMAT_OGG | SF_FORMAT_OPUS, 22050, 2),
                 std::runtime_error);
    EXPECT_NO_THROW(
        detail::check_writable_sndfile_format(SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 2));
}

struct round_trip_case
{
    const char* device;
    int bits;
    bool lossless;
    std::vector<int> rates;
};

class audio_round_trip : public ::testing::TestWithParam<round_trip_case>
{
};

TEST_P(audio_round_trip, every_accepted_rate_reads_back)
{
    const auto& c = GetParam();
    for (int rate : c.rates) {
        for (bool mono : {true, false}) {
            SCOPED_TRACE(std::string(c.device) + " at " + std::to_string(rate) +
                         (mono ? " mono" : " stereo"));
            const std::size_t frames = static_cast<std::size_t>(rate / 2);
            auto in = sine_buffer(rate, frames, mono);
            const std::string bytes = save_file_content(in, output(c.device, rate, c.bits));
            ASSERT_FALSE(bytes.empty());
            auto out = load_file_from_content(bytes);
            EXPECT_EQ(out.left.sample_rate, rate);
            EXPECT_EQ(out.right.sample_rate, rate);
            EXPECT_EQ(out.is_mono(), mono);
            if (c.lossless) {
                ASSERT_EQ(out.left.samples.size(), frames);
                const float step = std::ldexp(1.0f, 1 - c.bits);
                for (std::size_t i = 0; i < frames; ++i) {
                    ASSERT_NEAR(out.left.samples[i], in.left.samples[i], step) << i;
                    ASSERT_NEAR(out.right.samples[i], in.right.samples[i], step) << i;
                }
            } else {
                // Codec delay and padding move the edges; the level survives.
                EXPECT_NEAR(double(out.left.samples.size()), double(frames), 0.2 * frames);
                const double want = 0.5 / std::sqrt(2.0);
                EXPECT_NEAR(rms(out.left, frames / 4, frames * 3 / 4), want, 0.1 * want);
                EXPECT_NEAR(rms(out.right, frames / 4, frames * 3 / 4), want, 0.1 * want);
            }
        }
    }
}

const std::vector<int> pcm_rates = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
const std::vector<int> mp3_rates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

INSTANTIATE_TEST_SUITE_P(
    formats, audio_round_trip,
    ::testing::Values(
        round_trip_case{".wav", 16, true, pcm_rates}, round_trip_case{".wav", 24, true, pcm_rates},
        round_trip_case{".wav", 32, true, pcm_rates}, round_trip_case{".aiff", 16, true, pcm_rates},
        round_trip_case{".aiff", 24, true, {44100, 96000}},
        round_trip_case{".aiff", 32, true, {48000}}, round_trip_case{".flac", 16, true, pcm_rates},
        round_trip_case{".flac", 24, true, {44100, 48000, 96000}},
        round_trip_case{".caf", 16, true, pcm_rates},
        round_trip_case{".alac", 24, true, {48000, 96000}},
        round_trip_case{".ogg", 16, false, {8000, 22050, 44100, 48000, 96000, 192000}},
        round_trip_case{".opus", 16, false, {8000, 12000, 16000, 24000, 48000}},
        round_trip_case{".mp3", 16, false, mp3_rates}),
    [](const auto& info) {
        return std::string(info.param.device + 1) + std::to_string(info.param.bits);
    });

class audio_files : public temp_dir_test
{
};

TEST_F(audio_files, mono_file_shares_one_block_and_saves_as_one_channel)
{
    auto path = tmp / "mono.wav";
    osr::test::write_audio_file(path, osr::test::make_sine(440, 0.2, 44100, 1));
    auto b = load_file(path.string());
    EXPECT_TRUE(b.is_mono());
    EXPECT_EQ(b.left.samples.size(), 8820u);
    auto saved = save_file_content(b, output(".wav", 0));
    osr::test::write_bytes(tmp / "again.wav", saved);
    EXPECT_EQ(osr::test::read_audio_file(tmp / "again.wav").channels, 1);
}

TEST_F(audio_files, six_channels_keep_the_first_two)
{
    osr::test::audio_data d;
    d.channels = 6;
    d.sample_rate = 48000;
    const long frames = 5000; // several blocks of 682 frames and a short one
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < 6; ++c)
            d.samples.push_back(static_cast<float>((i % 100) * (c + 1)) / 1000.0f);
    auto path = tmp / "six.wav";
    osr::test::write_audio_file(path, d, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    auto b = load_file(path.string());
    ASSERT_EQ(b.left.samples.size(), static_cast<std::size_t>(frames));
    ASSERT_EQ(b.right.samples.size(), static_cast<std::size_t>(frames));
    EXPECT_FALSE(b.is_mono());
    for (long i = 0; i < frames; ++i) {
        ASSERT_EQ(b.left.samples[i], d.samples[i * 6]);
        ASSERT_EQ(b.right.samples[i], d.samples[i * 6 + 1]);
    }
}

TEST_F(audio_files, rate_is_kept_on_read_and_converted_on_save_only_when_asked)
{
    auto path = tmp / "hi.wav";
    osr::test::write_audio_file(path, osr::test::make_sine(440, 1.0, 48000, 2));
    auto b = load_file(path.string());
    EXPECT_EQ(b.left.sample_rate, 48000);
    for (int rate : {0, 48000}) {
        auto same = load_file_from_content(save_file_content(b, output(".wav", rate)));
        EXPECT_EQ(same.left.sample_rate, 48000);
        EXPECT_EQ(same.left.samples.size(), 48000u);
    }
    auto converted = load_file_from_content(save_file_content(b, output(".wav", 44100)));
    EXPECT_EQ(converted.left.sample_rate, 44100);
    EXPECT_NEAR(double(converted.left.samples.size()), 44100.0, 2.0);
    EXPECT_NEAR(rms(converted.left, 1000, 43000), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(resample, mono_stays_shared_and_same_rate_is_untouched)
{
    auto mono = sine_buffer(44100, 4410, true);
    auto up = resample(mono, 88200);
    EXPECT_TRUE(up.is_mono());
    EXPECT_EQ(up.left.sample_rate, 88200);
    EXPECT_NEAR(double(up.left.samples.size()), 8820.0, 2.0);
    auto same = resample(mono, 44100);
    EXPECT_EQ(same.left.samples.data(), mono.left.samples.data());
    auto empty = resample(stereo_buffer{buffer{{}, 44100}, buffer{{}, 44100}}, 48000);
    EXPECT_EQ(empty.left.samples.size(), 0u);
    EXPECT_THAT(
        [&] { resample(mono.left, 44100 * 300); },
        ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("sample rate converter error: ")));
}

TEST_F(audio_files, a_file_that_cannot_be_opened_reports_why)
{
    const auto path = (tmp / "nothing.wav").string();
    EXPECT_THAT([&] { load_file(path); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    AllOf(::testing::StartsWith("error while loading file '" + path + "': "),
                          HasSubstr("No such file or directory"))));
    EXPECT_THAT([&] { load_file(tmp.path().string()); }, ::testing::Throws<std::runtime_error>());
    EXPECT_THAT([] { load_file_from_content(""); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::StartsWith("error while loading file '<content>': ")));
}

// A named pipe would hold the decode until somebody writes to it.
TEST_F(audio_files, a_named_pipe_or_a_folder_is_refused_unread)
{
    osr::test::make_fifo(tmp / "pipe.wav");
    for (const auto& path : {(tmp / "pipe.wav").string(), tmp.path().string()}) {
        EXPECT_THAT([&] { load_file(path); },
                    ::testing::ThrowsMessage<std::runtime_error>(
                        AllOf(::testing::StartsWith("error while loading file '" + path + "': "),
                              HasSubstr("not a regular file"))));
    }
}

// The samples are decoded into storage sized by the header's frame count,
// capped by the encoded size; a file that compresses below one byte per
// frame decodes past that size, whole.
TEST(audio_file, files_smaller_than_their_frame_count_decode_whole)
{
    for (const bool mono : {true, false}) {
        const std::size_t frames = 50000;
        stereo_buffer quiet = sine_buffer(44100, frames, mono, 0.0f);
        const auto bytes = save_file_content(quiet, output(".flac", 0));
        ASSERT_LT(bytes.size(), frames);
        const auto b = load_file_from_content(bytes);
        EXPECT_EQ(b.left.samples.size(), frames);
        EXPECT_EQ(b.right.samples.size(), frames);
        EXPECT_EQ(b.is_mono(), mono);
        EXPECT_EQ(b.left.samples, quiet.left.samples);
    }
    const auto loud = sine_buffer(44100, 3000, false);
    const auto b = load_file_from_content(save_file_content(loud, output(".wav", 0)));
    ASSERT_EQ(b.left.samples.size(), 3000u);
    for (std::size_t i = 0; i < 3000; ++i) {
        ASSERT_NEAR(b.left.samples[i], loud.left.samples[i], 1e-4);
        ASSERT_NEAR(b.right.samples[i], loud.right.samples[i], 1e-4);
    }
}

// A plain reading to compare with: blocks of 4096 frames (4096 / channels
// for more than one) appended to growing vectors until a read comes short.
stereo_buffer plain_decode(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        throw std::runtime_error("cannot open " + path.string());
    const sf_count_t channels = info.channels;
    const sf_count_t per = channels == 1 ? 4096 : std::max<sf_count_t>(1, 4096 / channels);
    std::vector<float> block(static_cast<std::size_t>(per * channels)), l, r;
    for (;;) {
        const sf_count_t n = sf_readf_float(f, block.data(), per);
        for (sf_count_t i = 0; i < n; ++i) {
            l.push_back(block[static_cast<std::size_t>(i * channels)]);
            if (channels > 1)
                r.push_back(block[static_cast<std::size_t>(i * channels + 1)]);
        }
        if (n < per)
            break;
    }
    sf_close(f);
    if (channels == 1)
        return make_mono_buffer(osr::persist::array<float>(l.begin(), l.end()), info.samplerate);
    return {buffer{osr::persist::array<float>(l.begin(), l.end()), info.samplerate},
            buffer{osr::persist::array<float>(r.begin(), r.end()), info.samplerate}};
}

// The frame count of a FLAC stream header set to 0: a length unknown until
// the stream is read.
void forget_flac_length(const std::filesystem::path& path)
{
    auto bytes = osr::test::read_bytes(path);
    bytes[21] = static_cast<char>(bytes[21] & 0xf0);
    for (std::size_t i = 22; i < 26; ++i)
        bytes[i] = 0;
    osr::test::write_bytes(path, bytes);
}

// Streams that go on past what their size lets a decode reserve grow their
// storage in place: every one gives the samples that a plain reading gives,
// at the edges of the first growth (4 Mi frames past the reservation) too.
TEST_F(audio_files, streams_longer_than_their_reservation_decode_as_a_plain_reading_does)
{
    constexpr long growth = 1L << 22;
    struct file_case
    {
        const char* name;
        int format;
        int rate;
        int channels;
        long frames;
        float amplitude;
        bool unknown_length;
    };
    const int flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    const file_case files[] = {
        // Under a byte a frame: the header's count is more than is reserved.
        {"quiet flac", flac, 44100, 1, 700000, 0.001f, false},
        {"unknown length flac", flac, 44100, 2, 600000, 0.001f, true},
        {"unknown length, a growth less a frame", flac, 8000, 1, growth - 1, 0.0f, true},
        {"unknown length, a growth", flac, 8000, 1, growth, 0.0f, true},
        {"unknown length, a growth and a frame", flac, 8000, 2, growth + 1, 0.0f, true},
        {"unknown length, six channels", flac, 48000, 6, 300000, 0.001f, true},
        {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 1, 400000, 0.5f, false},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 2, 400000, 0.5f, false},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, 400000, 0.5f, false},
        // Reserved whole: nothing grows.
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 100000, 0.5f, false},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const auto path = tmp / "stream";
        osr::test::write_audio_file(
            path,
            osr::test::make_sine(440.0, double(f.frames) / f.rate, f.rate, f.channels, f.amplitude),
            f.format);
        if (f.unknown_length)
            forget_flac_length(path);
        const auto expected = plain_decode(path);
        ASSERT_GT(expected.frames().value, 0);
        const auto content = osr::test::read_bytes(path);
        for (const bool from_memory : {false, true}) {
            SCOPED_TRACE(from_memory ? "from memory" : "from disk");
            const auto b = from_memory ? load_file_from_content(content) : load_file(path.string());
            EXPECT_EQ(b.sample_rate(), f.rate);
            EXPECT_EQ(b.is_mono(), f.channels == 1);
            EXPECT_EQ(b.right.sample_rate, f.rate);
            ASSERT_EQ(b.frames(), expected.frames());
            EXPECT_TRUE(b.left.samples == expected.left.samples);
            EXPECT_TRUE(b.right.samples == expected.right.samples);
        }
    }
}

// 128 MiB of mono samples, eleven minutes of silence, encode to about
// 100 KB: a decode reserves by the encoded size, grows its storage for the
// rest and must not hold much more than the result meanwhile.
TEST_F(audio_files, a_long_flac_of_silence_decodes_within_little_more_than_its_result)
{
    constexpr std::size_t result_bytes = std::size_t{128} << 20;
    constexpr long frames = static_cast<long>(result_bytes / sizeof(float));
    const auto path = tmp / "silence.flac";
    osr::test::write_long_audio_file(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, frames,
                                     [](sf_count_t, int) { return 0.0f; });
    const auto content = osr::test::read_bytes(path);
    ASSERT_LT(content.size(), std::size_t{1} << 20);
    for (const bool from_memory : {false, true}) {
        SCOPED_TRACE(from_memory ? "from memory" : "from disk");
        const auto report = osr::test::run_with_memory_limit(
            result_bytes + result_bytes / 4 + (std::size_t{64} << 20), [&]() -> std::string {
                const auto b =
                    from_memory ? load_file_from_content(content) : load_file(path.string());
                if (b.frames().value != frames || !b.is_mono())
                    return "decoded " + std::to_string(b.frames().value) + " frames";
                if (std::find_if(b.left.samples.begin(), b.left.samples.end(),
                                 [](float x) { return x != 0.0f; }) != b.left.samples.end())
                    return "not silent";
                return {};
            });
        EXPECT_EQ(report, "");
    }
}

// A mono WAV header of 8-bit samples over `frames` bytes of data: a large
// file whose reservation (a float a frame) is four times its size.
std::string wav_header_of_bytes(std::uint32_t frames)
{
    std::string h;
    const auto word = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    h += "RIFF";
    word(36 + frames, 4);
    h += "WAVEfmt ";
    word(16, 4);
    word(1, 2);    // PCM
    word(1, 2);    // one channel
    word(8000, 4); // frames a second
    word(8000, 4); // bytes a second
    word(1, 2);    // bytes a frame
    word(8, 2);    // bits a sample
    h += "data";
    word(frames, 4);
    return h;
}

// A decode whose samples cannot have the memory they need, under an address
// space limit as on a host short of memory: a FLAC of unknown length that
// cannot grow, and a large WAV whose first reservation cannot be mapped.
// Each fails with its file's error naming the bytes needed, not with
// std::bad_alloc, gives back what it held, and a small decode right after
// works.
TEST_F(audio_files, a_decode_that_cannot_have_its_memory_names_the_file_and_the_bytes)
{
    if (!osr::test::address_space_can_be_limited())
        GTEST_SKIP() << "no address-space limit under this sanitizer";
    constexpr std::size_t headroom = std::size_t{32} << 20;
    // 64 MiB of silence, which grows past the headroom within a few growths.
    const auto flac = tmp / "silence.flac";
    osr::test::write_audio_file(flac, osr::test::make_sine(440.0, 16777216.0 / 8000, 8000, 1, 0.0f),
                                SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    forget_flac_length(flac);
    // 48 Mi frames reserve 192 MiB at once; the file is sparse.
    constexpr std::uint32_t wav_frames = 48u << 20;
    const auto wav = tmp / "large.wav";
    osr::test::write_bytes(wav, wav_header_of_bytes(wav_frames));
    std::filesystem::resize_file(wav, 44 + std::uintmax_t{wav_frames});
    const std::string small = save_file_content(sine_buffer(44100, 1000, false), output(".wav", 0));
    struct decode_case
    {
        const char* name;
        std::filesystem::path path;
        bool from_memory;
    };
    const decode_case cases[] = {
        {"flac of unknown length, from disk", flac, false},
        {"flac of unknown length, from memory", flac, true},
        {"large wav, from disk", wav, false},
        {"large wav, from memory", wav, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.from_memory ? osr::test::read_bytes(c.path) : std::string{};
        const std::string name = c.from_memory ? "<content>" : c.path.string();
        const auto report = osr::test::run_with_address_space_limit(headroom, [&]() -> std::string {
            try {
                const auto b = c.from_memory ? load_file_from_content(content)
                                             : load_file(c.path.string());
                return "decoded " + std::to_string(b.frames().value) + " frames";
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                if (what.find("'" + name + "': out of memory for its samples: ") ==
                        std::string::npos ||
                    what.find(" bytes (") == std::string::npos)
                    return "unclear error: " + what;
            }
            for (int i = 0; i < 3; ++i) {
                const auto b = load_file_from_content(small);
                if (b.frames().value != 1000)
                    return "the small decode after gave " + std::to_string(b.frames().value) +
                           " frames";
            }
            return {};
        });
        ASSERT_FALSE(report.refused) << report.text;
        EXPECT_EQ(report.text, "");
    }
}

// Each allocation of a decode failing in turn, the k-th for k = 0, 1, ...:
// the decode gives the whole file or its file's error, never a bare
// std::bad_alloc, and the next decode works.
TEST_F(audio_files, every_failed_allocation_of_a_decode_is_the_files_error)
{
    struct file_case
    {
        const char* name;
        const char* device;
        bool mono;
        std::size_t frames;
    };
    // Under 64 KiB and past it, where the result moves to the containers'
    // heap and where it keeps its pages; FLAC reads a block at a time.
    const file_case files[] = {
        {"small stereo wav", ".wav", false, 1000},
        {"large mono wav", ".wav", true, 40000},
        {"small mono flac", ".flac", true, 1000},
        {"large stereo flac", ".flac", false, 40000},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string content =
            save_file_content(sine_buffer(44100, f.frames, f.mono), output(f.device, 0));
        const auto path = tmp / (std::string{"file"} + f.device);
        osr::test::write_bytes(path, content);
        for (const bool from_memory : {false, true}) {
            SCOPED_TRACE(from_memory ? "from memory" : "from disk");
            const std::string name = from_memory ? "<content>" : path.string();
            std::size_t k = 0;
            for (; k < 200; ++k) {
                SCOPED_TRACE(testing::Message() << "failing allocation " << k);
                std::size_t failures = 0;
                try {
                    osr::test::failing_alloc_scope fail{k};
                    const auto b = from_memory ? load_file_from_content(content) : load_file(name);
                    failures = fail.failures();
                    EXPECT_EQ(b.frames().value, static_cast<std::int64_t>(f.frames));
                } catch (const std::runtime_error& e) {
                    EXPECT_THAT(e.what(), HasSubstr("'" + name + "'"));
                    failures = 1;
                }
                const auto again = from_memory ? load_file_from_content(content) : load_file(name);
                EXPECT_EQ(again.frames().value, static_cast<std::int64_t>(f.frames));
                if (failures == 0)
                    break;
            }
            EXPECT_LT(k, 200u) << "the decode allocates more than expected";
        }
    }
}

// A file whose header counts its frames exactly is reserved whole, and its
// decode learns that the stream ends there without growing: 1,000 frames
// decode within a few MiB of address space, where a growth takes 32 MiB.
TEST_F(audio_files, a_stream_that_fills_its_reservation_exactly_takes_no_more)
{
    if (!osr::test::address_space_can_be_limited())
        GTEST_SKIP() << "no address-space limit under this sanitizer";
    struct exact_case
    {
        const char* device;
        bool mono;
    };
    for (const auto& c : {exact_case{".wav", false}, exact_case{".wav", true},
                          exact_case{".aiff", false}}) {
        SCOPED_TRACE(std::string{c.device} + (c.mono ? ", mono" : ", stereo"));
        const auto in = sine_buffer(44100, 1000, c.mono);
        const std::string content = save_file_content(in, output(c.device, 0));
        const auto path = tmp / (std::string{"exact"} + c.device);
        osr::test::write_bytes(path, content);
        for (const bool from_memory : {false, true}) {
            SCOPED_TRACE(from_memory ? "from memory" : "from disk");
            const auto report =
                osr::test::run_with_address_space_limit(std::size_t{8} << 20, [&]() -> std::string {
                    const auto b =
                        from_memory ? load_file_from_content(content) : load_file(path.string());
                    if (b.frames().value != 1000 || b.is_mono() != c.mono)
                        return "decoded " + std::to_string(b.frames().value) + " frames";
                    return {};
                });
            ASSERT_FALSE(report.refused) << report.text;
            EXPECT_EQ(report.text, "");
        }
    }
}

// --- archive entries, decoded as streams ---------------------------------

// A ZIP archive with one entry of `bytes` named "stored" and one named
// "deflated".
std::string zip_of(const std::filesystem::path& path, const std::string& bytes)
{
    auto archive = osr::util::zip_archive::open(path.string(), ZIP_CREATE | ZIP_TRUNCATE);
    archive.add_bytes("deflated", bytes);
    archive.store_uncompressed(archive.add_bytes("stored", bytes));
    archive.close();
    return osr::test::read_bytes(path);
}

void expect_same_samples(const stereo_buffer& b, const stereo_buffer& expected)
{
    EXPECT_EQ(b.sample_rate(), expected.sample_rate());
    EXPECT_EQ(b.right.sample_rate, expected.right.sample_rate);
    EXPECT_EQ(b.is_mono(), expected.is_mono());
    ASSERT_EQ(b.frames(), expected.frames());
    EXPECT_TRUE(b.left.samples == expected.left.samples);
    EXPECT_TRUE(b.right.samples == expected.right.samples);
}

// Every format, stored and deflated, in an archive on disk and in memory:
// read as a stream with the seeks each decoder makes (past a WAV's data to
// its end and back, an Ogg stream's last page, an MP3's tag at the end,
// ALAC's packet table after its data), each gives the samples of the same
// file on disk.
TEST_F(audio_files, archive_entries_decode_as_the_same_file_on_disk)
{
    struct format_case
    {
        const char* name;
        int format;
        int rate;
        int channels;
        bool unknown_length;
    };
    const format_case formats[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, false},
        {"six channel float wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 6, false},
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100, 1, false},
        {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 22050, 2, false},
        {"alac", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 44100, 2, false},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, false},
        {"flac of unknown length", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, true},
        {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, false},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 2, false},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, false},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        const auto path = tmp / "file";
        osr::test::write_audio_file(
            path, osr::test::make_sine(440.0, 0.7, f.rate, f.channels, 0.5f), f.format);
        if (f.unknown_length)
            forget_flac_length(path);
        const auto expected = load_file(path.string());
        ASSERT_GT(expected.frames().value, 4096);
        const auto archive = tmp / "bundle.zip";
        const std::string bytes = zip_of(archive, osr::test::read_bytes(path));
        for (const char* entry : {"stored", "deflated"}) {
            for (const bool from_memory : {false, true}) {
                SCOPED_TRACE(std::string{entry} + (from_memory ? ", in memory" : ", on disk"));
                auto reader = from_memory ? osr::util::open_archive_buffer_entry(bytes, entry)
                                          : osr::util::open_archive_entry(archive.string(), entry);
                expect_same_samples(load_file_from_archive_entry(reader, "bundle:x:y"), expected);
            }
        }
    }
}

// The archive's own checks hold for a streamed entry, all of it, also past
// the samples the decoder read: a failure names the file.
TEST_F(audio_files, a_damaged_archive_entry_fails_naming_the_file)
{
    const std::string wav = save_file_content(sine_buffer(44100, 20000, false), output(".wav", 0));
    // A chunk after the samples that the decoder skips.
    const std::string with_tail = wav + std::string("junk\x10\0\0\0", 8) + std::string(16, 'j');
    for (const char* entry : {"stored", "deflated"}) {
        SCOPED_TRACE(entry);
        std::string bytes = zip_of(tmp / "bundle.zip", with_tail);
        // The last data byte of the entry, in the tail no decoder reads.
        const bool stored = std::string{entry} == "stored";
        const auto local = bytes.find(std::string{"PK\x03\x04"}, stored ? bytes.find("deflated") : 0);
        ASSERT_NE(local, std::string::npos);
        const auto name_length = osr::test::zip_le(bytes, local + 26, 2);
        const auto data = local + 30 + name_length + osr::test::zip_le(bytes, local + 28, 2);
        const auto compressed = osr::test::zip_le(bytes, local + 18, 4);
        bytes[data + (stored ? compressed - 1 : compressed / 2)] ^= 0x20;
        EXPECT_THAT(
            [&] {
                auto reader = osr::util::open_archive_buffer_entry(bytes, entry);
                load_file_from_archive_entry(reader, "bundle:b.zip:x.wav");
            },
            ::testing::ThrowsMessage<std::runtime_error>(
                ::testing::StartsWith("error while loading file 'bundle:b.zip:x.wav': ")));
    }
}

// Entries that the header reads and the decoders read back and forth, of
// which a megabyte deflates to a kilobyte or a few: the capture pattern
// repeated (in its last 64 KiB a page that is none at every fourth byte,
// sought page by page), the same after an Ogg Vorbis stream (whose last page
// libsndfile seeks), and MPEG frame headers repeated (searched for their sync
// a step back after each read). In bundles that libzip wrote, stored and
// deflated, on disk and in memory, and in one written a record at a time,
// each decode ends as the same bytes in memory do, having read the entry's
// bytes no more than twice over.
TEST_F(audio_files, hostile_entries_are_read_a_bounded_number_of_times)
{
    constexpr std::size_t mib = std::size_t{1} << 20;
    const auto repeated = [&](std::string head, const std::string& unit, std::size_t size) {
        while (head.size() < size)
            head += unit;
        return head;
    };
    struct hostile
    {
        const char* name;
        std::string bytes;
    };
    const std::vector<hostile> entries{
        {"capture patterns", repeated("", "OggS", mib)},
        {"capture patterns after a stream",
         repeated(save_file_content(sine_buffer(8000, 8000, false), output(".ogg", 8000)), "OggS",
                  mib / 8)},
        {"frame headers", repeated("", std::string("\xff\xfb\x90\x64", 4), mib)},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        std::string expected = "<decoded>";
        try {
            load_file_from_content(e.bytes, "bundle:b.zip:x");
        } catch (const std::runtime_error& error) {
            expected = error.what();
        }
        const std::string by_libzip = zip_of(tmp / "libzip.zip", e.bytes);
        const std::string by_hand =
            osr::test::zip_written_by_hand({osr::test::deflated_entry("deflated", e.bytes),
                                            osr::test::stored_entry("stored", e.bytes)});
        osr::test::write_bytes(tmp / "hand.zip", by_hand);
        struct source
        {
            const char* archive;
            const std::string* bytes;
            const char* entry;
            bool from_memory;
        };
        for (const auto& [archive, bytes, entry, from_memory] :
             {source{"libzip.zip", &by_libzip, "stored", false},
              source{"libzip.zip", &by_libzip, "stored", true},
              source{"libzip.zip", &by_libzip, "deflated", false},
              source{"libzip.zip", &by_libzip, "deflated", true},
              source{"hand.zip", &by_hand, "deflated", false},
              source{"hand.zip", &by_hand, "stored", true}}) {
            SCOPED_TRACE(std::string{archive} + ", " + entry +
                         (from_memory ? ", in memory" : ", on disk"));
            auto reader = from_memory
                              ? osr::util::open_archive_buffer_entry(*bytes, entry)
                              : osr::util::open_archive_entry((tmp / archive).string(), entry);
            std::string what = "<decoded>";
            try {
                load_file_from_archive_entry(reader, "bundle:b.zip:x");
            } catch (const std::runtime_error& error) {
                what = error.what();
            }
            EXPECT_EQ(what, expected);
            EXPECT_LE(reader.streamed(), 2 * e.bytes.size());
        }
    }
}

// A decode whose storage cannot grow names the bytes its samples need: all
// its header counts, or for a stream that does not say, what was read and
// the growth asked for. Files that compress under a byte a frame reserve by
// their size and grow from there.
TEST_F(audio_files, a_decode_short_of_memory_names_the_bytes_its_samples_need)
{
    constexpr std::size_t frames = 700000;
    constexpr std::size_t growth = std::size_t{1} << 22;
    struct need_case
    {
        const char* name;
        int channels;
        bool unknown_length;
    };
    for (const auto& c : {need_case{"mono", 1, false}, need_case{"stereo", 2, false},
                          need_case{"mono of unknown length", 1, true},
                          need_case{"stereo of unknown length", 2, true}}) {
        SCOPED_TRACE(c.name);
        const auto path = tmp / "quiet.flac";
        osr::test::write_audio_file(
            path, osr::test::make_sine(440.0, double(frames) / 44100, 44100, c.channels, 0.001f),
            SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        if (c.unknown_length)
            forget_flac_length(path);
        const std::string content = osr::test::read_bytes(path);
        ASSERT_LT(content.size(), frames);
        const std::string channels = c.channels == 1 ? "1 channel" : "2 channels";
        const std::string need =
            c.unknown_length
                ? "out of memory for its samples: at least " +
                      std::to_string((content.size() + growth) * c.channels * 4) + " bytes (the " +
                      std::to_string(content.size()) + " frames of " + channels +
                      " read so far and room for " + std::to_string(growth) +
                      " more; the stream does not say how long it is)"
                : "out of memory for its samples: " + std::to_string(frames * c.channels * 4) +
                      " bytes (" + std::to_string(frames) + " frames of " + channels + ")";
        const std::string bytes = zip_of(tmp / "bundle.zip", content);
        for (const int from : {0, 1, 2}) {
            SCOPED_TRACE(from == 0 ? "from disk" : from == 1 ? "from memory" : "from an archive");
            const std::string name = from == 0 ? path.string() : "quiet";
            std::string what = "<no error>";
            try {
                osr::test::failing_remap_scope no_growth;
                if (from == 0) {
                    load_file(name);
                } else if (from == 1) {
                    load_file_from_content(content, name);
                } else {
                    auto reader = osr::util::open_archive_buffer_entry(bytes, "deflated");
                    load_file_from_archive_entry(reader, name);
                }
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
            EXPECT_EQ(what, "error while loading file '" + name + "': " + need);
            EXPECT_EQ(load_file_from_content(content).frames().value,
                      static_cast<std::int64_t>(frames));
        }
    }
}

// libFLAC failing any one of its allocations in turn (libsndfile's FLAC
// reader then ends its read early and says nothing, or fails its open with
// texts of its own): the decode gives the whole file or says it ran out of
// memory, naming the file and the bytes of its samples, never fewer frames.
TEST_F(audio_files, every_failed_allocation_inside_libflac_fails_the_decode_or_none)
{
    struct file_case
    {
        const char* name;
        bool mono;
        std::size_t frames;
    };
    for (const auto& f : {file_case{"small mono", true, 1000}, file_case{"stereo", false, 40000}}) {
        SCOPED_TRACE(f.name);
        const std::string content =
            save_file_content(sine_buffer(44100, f.frames, f.mono), output(".flac", 0));
        const auto path = tmp / "file.flac";
        osr::test::write_bytes(path, content);
        const std::string bytes = zip_of(tmp / "bundle.zip", content);
        for (const int from : {0, 1, 2}) {
            SCOPED_TRACE(from == 0 ? "from disk" : from == 1 ? "from memory" : "from an archive");
            const std::string name = from == 0 ? path.string() : "bundle:b:file.flac";
            std::size_t k = 0;
            for (; k < 200; ++k) {
                SCOPED_TRACE(testing::Message() << "failing allocation " << k);
                std::size_t failures = 0;
                std::int64_t decoded = -1;
                std::string what;
                try {
                    auto reader = osr::util::open_archive_buffer_entry(bytes, "stored");
                    osr::test::failing_malloc_scope fail{"libFLAC", k};
                    const auto b = from == 0   ? load_file(name)
                                   : from == 1 ? load_file_from_content(content, name)
                                               : load_file_from_archive_entry(reader, name);
                    failures = fail.failures();
                    decoded = b.frames().value;
                } catch (const std::runtime_error& e) {
                    what = e.what();
                    failures = 1;
                }
                const std::size_t kept = f.mono ? 1 : 2;
                if (decoded >= 0)
                    EXPECT_EQ(decoded, static_cast<std::int64_t>(f.frames));
                else
                    EXPECT_EQ(what, "error while loading file '" + name +
                                        "': out of memory for its decoder, beside the " +
                                        std::to_string(f.frames * kept * 4) +
                                        " bytes of its samples (" + std::to_string(f.frames) +
                                        " frames of " + (f.mono ? "1 channel)" : "2 channels)"));
                if (failures == 0)
                    break;
            }
            EXPECT_GT(k, 0u) << "libFLAC allocated nothing";
            EXPECT_LT(k, 200u) << "libFLAC allocates more than expected";
        }
    }
}

// A "too large" error whose text the heap cannot hold still says what it
// is, naming the file, cut to fit its fixed room of 511 bytes from the head
// of the file's name: at the room, the whole text; one byte past it, cut.
TEST_F(audio_files, a_too_large_error_without_memory_for_its_text_still_says_so)
{
    const std::string content = save_file_content(sine_buffer(44100, 1000, false), output(".wav", 0));
    const auto old_limit = decode_limit();
    set_decode_limit(1000);
    const std::string reason = "': its header claims more than the decode limit of 1000 bytes of "
                               "samples";
    const std::string lead = "error while loading file '";
    constexpr std::size_t room = 511;
    for (const std::size_t name_size :
         {std::size_t{9}, room - lead.size() - reason.size(), room - lead.size() - reason.size() + 1,
          std::size_t{4000}}) {
        SCOPED_TRACE(name_size);
        std::string name(name_size, 'n');
        for (std::size_t i = 0; i < name.size(); i += 10)
            name[i] = static_cast<char>('0' + i / 10 % 10);
        const std::string full = lead + name + reason;
        std::string what;
        bool bare_bad_alloc = false;
        {
            std::optional<osr::test::failing_alloc_scope> no_heap;
            no_heap.emplace(0, true);
            try {
                load_file_from_content(content, name);
            } catch (const std::runtime_error& e) {
                no_heap.reset();
                what = e.what();
            } catch (const std::bad_alloc&) {
                no_heap.reset();
                bare_bad_alloc = true;
            }
        }
        EXPECT_FALSE(bare_bad_alloc);
        if (full.size() <= room) {
            EXPECT_EQ(what, full);
        } else {
            EXPECT_EQ(what.size(), room);
            EXPECT_EQ(what.rfind(lead + "...", 0), 0u) << what;
            EXPECT_EQ(full.substr(full.size() - (room - lead.size() - 3)),
                      what.substr(lead.size() + 3));
        }
    }
    set_decode_limit(old_limit);
    EXPECT_EQ(load_file_from_content(content).frames().value, 1000);
}

// --- decodes short of memory, and files cut short ------------------------

// A short stereo file of every format libsndfile writes here, with the
// library that decodes it (libsndfile, or for ALAC libavcodec, which
// allocates through libavutil), the library its codec allocates from (none
// where a failed allocation is not survived there: libvorbis then reads
// through a null pointer) and whether its count stays in its first bytes
// when the file is cut short (FLAC, WAV, AIFF, CAF), or goes with its end
// (Ogg's last page) or with libsndfile's reading of it (an MP3's tag, which
// libsndfile believes for a cut file too).
struct coded_format
{
    const char* name;
    int format;
    const char* decoder;
    const char* codec;
    bool counts_at_head;
};
const coded_format coded_formats[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "libsndfile", nullptr, true},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "libsndfile", nullptr, true},
    {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "libsndfile", nullptr, true},
    {"alac", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, "libavutil", nullptr, true},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "libsndfile", "libFLAC", true},
    {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "libsndfile", nullptr, false},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "libsndfile", "libopus", false},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "libsndfile", "libmpg123", false},
};

// A file on disk, the same bytes in memory, and as the "stored" and the
// "deflated" entry of a bundle on disk and in memory.
struct decode_sources
{
    std::filesystem::path file;
    std::string content;
    std::filesystem::path bundle;
    std::string bundle_bytes;
};

constexpr const char* source_names[] = {"from disk", "from memory", "stored in a bundle on disk",
                                        "deflated in a bundle in memory"};

decode_sources sources_of(const std::filesystem::path& file, const std::string& content)
{
    const auto bundle = file.parent_path() / (file.filename().string() + ".zip");
    const std::string bytes = zip_of(bundle, content);
    return {file, content, bundle, bytes};
}

// The decode of source `from` (an index of source_names); messages call it
// `name`, except a file on disk, which is named by its path. An archive entry
// is opened first, outside what `around` wraps.
template <class Around>
stereo_buffer decode_from(const decode_sources& s, int from, const std::string& name,
                          Around around)
{
    if (from == 0)
        return around([&] { return load_file(s.file.string()); });
    if (from == 1)
        return around([&] { return load_file_from_content(s.content, name); });
    auto reader = from == 2 ? osr::util::open_archive_entry(s.bundle.string(), "stored")
                            : osr::util::open_archive_buffer_entry(s.bundle_bytes, "deflated");
    return around([&] { return load_file_from_archive_entry(reader, name); });
}

std::string decode_error(const decode_sources& s, int from, const std::string& name,
                         const char* failing_library)
{
    try {
        const auto b = decode_from(s, from, name, [&](auto decode) {
            osr::test::failing_malloc_scope fail{failing_library, 0};
            return decode();
        });
        return "decoded " + std::to_string(b.frames().value) + " frames";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

std::string bytes_of_samples(std::int64_t frames)
{
    return std::to_string(frames * 8) + " bytes of its samples (" + std::to_string(frames) +
           " frames of 2 channels)";
}

// The decoder, and each codec that survives it, failing its first
// allocation: every format says the decode ran out of memory with the bytes
// of its samples, counted without libsndfile (which could not open the
// file); from disk, from memory and from bundles on disk and in memory.
TEST_F(audio_files, a_decoder_short_of_memory_says_so_with_the_bytes_in_every_format)
{
    for (const auto& f : coded_formats) {
        SCOPED_TRACE(f.name);
        const auto path = tmp / (std::string{"song."} + f.name);
        osr::test::write_audio_file(path, osr::test::make_sine(440.0, 0.5, 48000, 2), f.format);
        const auto frames = load_file(path.string()).frames().value;
        const auto sources = sources_of(path, osr::test::read_bytes(path));
        for (const char* library : {f.decoder, f.codec}) {
            if (!library)
                continue;
            SCOPED_TRACE(library);
            for (int from = 0; from < 4; ++from) {
                SCOPED_TRACE(source_names[from]);
                const std::string name = from == 0 ? path.string() : "bundle:b:song";
                const std::string reason =
                    "out of memory for its decoder, beside the " + bytes_of_samples(frames);
                EXPECT_EQ(decode_error(sources, from, name, library),
                          "error while loading file '" + name + "': " + reason);
            }
        }
    }
}

// Under an address-space limit, as on a host short of memory, the samples'
// storage is what cannot be had: every format names the bytes its samples
// need, all that its header counts, and the next decode works.
TEST_F(audio_files, every_format_short_of_address_space_names_the_bytes_its_samples_need)
{
    if (!osr::test::address_space_can_be_limited())
        GTEST_SKIP() << "no address-space limit under this sanitizer";
    const std::string small = save_file_content(sine_buffer(44100, 1000, false), output(".wav", 0));
    for (const auto& f : coded_formats) {
        SCOPED_TRACE(f.name);
        const auto path = tmp / (std::string{"long."} + f.name);
        // 23 MB of samples.
        osr::test::write_audio_file(path, osr::test::make_sine(440.0, 60.0, 48000, 2), f.format);
        const auto frames = load_file(path.string()).frames().value;
        const auto sources = sources_of(path, osr::test::read_bytes(path));
        for (int from = 0; from < 4; ++from) {
            SCOPED_TRACE(source_names[from]);
            const std::string name = from == 0 ? path.string() : "bundle:b:long";
            const auto report =
                osr::test::run_with_address_space_limit(std::size_t{8} << 20, [&]() -> std::string {
                    std::string what = "no error";
                    try {
                        decode_from(sources, from, name, [](auto decode) { return decode(); });
                    } catch (const std::runtime_error& e) {
                        what = e.what();
                    }
                    const std::string expected = "error while loading file '" + name +
                                                 "': out of memory for its samples: " +
                                                 std::to_string(frames * 8) + " bytes (" +
                                                 std::to_string(frames) + " frames of 2 channels)";
                    if (what != expected)
                        return what;
                    if (load_file_from_content(small).frames().value != 1000)
                        return "the small decode after failed";
                    return {};
                });
            ASSERT_FALSE(report.refused) << report.text;
            EXPECT_EQ(report.text, "");
        }
    }
}

// A FLAC stream counts its frames: one cut short anywhere says so (where
// libsndfile says it lost sync, or nothing), from every source.
TEST_F(audio_files, a_flac_file_cut_short_says_so)
{
    const std::string whole =
        save_file_content(sine_buffer(44100, 20000, false), output(".flac", 0));
    for (const std::size_t size : {whole.size() / 4, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(size);
        const auto path = tmp / "cut.flac";
        osr::test::write_bytes(path, whole.substr(0, size));
        const auto sources = sources_of(path, whole.substr(0, size));
        for (int from = 0; from < 4; ++from) {
            SCOPED_TRACE(source_names[from]);
            const std::string name = from == 0 ? path.string() : "bundle:b:cut.flac";
            std::string what = "no error";
            try {
                decode_from(sources, from, name, [](auto decode) { return decode(); });
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
            EXPECT_THAT(what, AllOf(::testing::StartsWith(
                                        "error while reading file '" + name +
                                        "': the file is cut short or damaged: its stream ends "
                                        "after "),
                                    ::testing::EndsWith(" of the 20000 frames its header counts")));
        }
    }
}

// Where a file's audio begins: past the chunk headers of WAV, AIFF and CAF,
// FLAC's metadata, the Ogg pages of headers (of granule position 0), an
// MP3's tags and its first frame, which holds no audio.
std::size_t audio_start(const std::string& b, int type)
{
    const auto u = [&](std::size_t at) { return static_cast<unsigned char>(b.at(at)); };
    switch (type) {
    case SF_FORMAT_WAV:
        return b.find("data") + 8;
    case SF_FORMAT_AIFF:
        return b.find("SSND") + 16;
    case SF_FORMAT_CAF:
        return b.find("data") + 16;
    case SF_FORMAT_FLAC: {
        std::size_t at = 4;
        for (;;) {
            const bool last = (u(at) & 0x80u) != 0;
            at += 4 + ((std::size_t{u(at + 1)} << 16) | (std::size_t{u(at + 2)} << 8) | u(at + 3));
            if (last)
                return at;
        }
    }
    case SF_FORMAT_OGG:
        for (auto at = b.find("OggS");; at = b.find("OggS", at + 1))
            if (b.substr(at + 6, 8) != std::string(8, '\0'))
                return at;
    default: {
        std::size_t at = 0;
        if (b.compare(0, 3, "ID3") == 0)
            at = 10 + ((std::size_t{u(6)} << 21) | (std::size_t{u(7)} << 14) |
                       (std::size_t{u(8)} << 7) | u(9));
        // MPEG 1 at 48 kHz.
        static constexpr unsigned kbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                              112, 128, 160, 192, 224, 256, 320};
        return at + 144 * kbps[u(at + 2) >> 4] / 48 + ((u(at + 2) >> 1) & 1u);
    }
    }
}

std::string decode_outcome(const decode_sources& s, int from, const std::string& name)
{
    try {
        const auto b = decode_from(s, from, name, [](auto decode) { return decode(); });
        return "decoded " + std::to_string(b.frames().value) + " frames";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Every format cut short inside its first header, where its headers end,
// in the middle of its audio and one byte short of its end, from disk, from
// memory and from bundles: it decodes the audio there is, or says it is cut
// short (never an empty decode, nor libsndfile's word for some other
// trouble). Cut before its audio, it says so in every format.
TEST_F(audio_files, a_file_cut_short_anywhere_decodes_what_it_holds_or_says_so)
{
    for (const auto& f : coded_formats) {
        SCOPED_TRACE(f.name);
        const auto path = tmp / (std::string{"whole."} + f.name);
        osr::test::write_audio_file(path, osr::test::make_sine(440.0, 2.0, 48000, 2), f.format);
        const std::string whole = osr::test::read_bytes(path);
        const std::size_t start = audio_start(whole, f.format & SF_FORMAT_TYPEMASK);
        ASSERT_LT(start, whole.size() / 2);
        const std::size_t cuts[] = {12, start, whole.size() / 2, whole.size() - 1};
        for (int c = 0; c < 4; ++c) {
            const std::size_t size = cuts[c];
            SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
            const auto cut = tmp / (std::string{"cut."} + f.name);
            osr::test::write_bytes(cut, whole.substr(0, size));
            const auto sources = sources_of(cut, whole.substr(0, size));
            for (int from = 0; from < 4; ++from) {
                SCOPED_TRACE(source_names[from]);
                const std::string name = from == 0 ? cut.string() : "bundle:b:cut";
                const std::string said = decode_outcome(sources, from, name);
                const std::string cut_short =
                    "error while reading file '" + name + "': the file is cut short or damaged: ";
                if (c < 2)
                    EXPECT_THAT(said, ::testing::StartsWith(cut_short));
                else
                    EXPECT_THAT(said, ::testing::AnyOf(
                                          ::testing::StartsWith(cut_short),
                                          ::testing::MatchesRegex("decoded [1-9][0-9]* frames")));
            }
        }
    }
}

// The lengths a file is cut to: every one near its start and its end, at
// and beside every Ogg page's start, and some between.
std::vector<std::size_t> cut_lengths(const std::string& bytes)
{
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n < bytes.size(); ++n)
        if (n < 400 || bytes.size() - n < 400 || n % 97 == 0)
            sizes.push_back(n);
    for (auto at = bytes.find("OggS"); at != std::string::npos; at = bytes.find("OggS", at + 1))
        for (const std::size_t n : {at - 1, at, at + 1})
            if (n > 0 && n < bytes.size())
                sizes.push_back(n);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

// The header read that names a failed open's bytes gives libsndfile's own
// count of frames and channels, in every format, at rates and channel
// counts that change how it counts (an Opus stream's rate divides its
// granule positions, an MP3's version the samples of its frames). Cut at
// any length, it reads no byte outside the file and gives nothing or the
// count: the whole file's where the count is in its first bytes, else
// libsndfile's for the bytes there are (nothing where libsndfile does not
// know it, or the whole file's where libsndfile cannot open them).
TEST_F(audio_files, the_header_count_is_libsndfiles_or_nothing)
{
    for (const auto& f : coded_formats) {
        const int type = f.format & SF_FORMAT_TYPEMASK;
        std::vector<int> rates = {48000};
        if (type == SF_FORMAT_OGG && (f.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
            rates = {8000, 12000, 16000, 24000, 48000};
        else if (type == SF_FORMAT_OGG)
            rates = {22050, 44100, 48000};
        else if (type == SF_FORMAT_MPEG)
            rates = {8000, 22050, 44100, 48000};
        for (const int rate : rates)
            for (const int channels : {1, 2, 6}) {
                if (channels == 6 && type != SF_FORMAT_WAV)
                    continue;
                SCOPED_TRACE(std::string{f.name} + " at " + std::to_string(rate) + " of " +
                             std::to_string(channels) + " channels");
                const auto path = tmp / (std::string{"count."} + f.name);
                osr::test::write_audio_file(
                    path, osr::test::make_sine(440.0, 0.1, rate, channels), f.format);
                const std::string bytes = osr::test::read_bytes(path);
                const auto libsndfiles = osr::test::sndfile_count(bytes).count;
                ASSERT_TRUE(libsndfiles);
                const auto whole = osr::test::count_of(bytes);
                ASSERT_TRUE(whole);
                EXPECT_EQ(whole->frames, libsndfiles->frames);
                EXPECT_EQ(whole->channels, static_cast<std::uint64_t>(channels));
                for (const std::size_t size : cut_lengths(bytes)) {
                    const std::string_view part = std::string_view{bytes}.substr(0, size);
                    const auto cut = osr::test::count_of(part);
                    if (!cut)
                        continue;
                    ASSERT_EQ(cut->channels, whole->channels) << size;
                    if (f.counts_at_head) {
                        ASSERT_EQ(cut->frames, whole->frames) << size;
                        continue;
                    }
                    const auto theirs = osr::test::sndfile_count(part);
                    ASSERT_TRUE(!theirs.opened || theirs.count) << size;
                    ASSERT_EQ(cut->frames, theirs.count ? theirs.count->frames : whole->frames)
                        << size;
                }
            }
    }
}

// --- integer encodes clip; writes say why they fail ------------------------

// Full scale and past it, 1,024 frames of each on the left, the opposite
// sign on the right: one whole ALAC packet.
stereo_buffer full_scale_buffer(int rate)
{
    std::vector<float> l, r;
    for (const float x : {1.0f, -1.0f, 1.25f, -1.25f})
        for (int i = 0; i < 1024; ++i) {
            l.push_back(x);
            r.push_back(-x);
        }
    return {buffer{osr::persist::array<float>(l.begin(), l.end()), rate},
            buffer{osr::persist::array<float>(r.begin(), r.end()), rate}};
}

// "" when the file at `path` reads what an integer encode of `in` must:
// the largest positive sample for 1.0 and above, the full negative one for
// -1.0 and below; else the first sample that does not.
std::string full_scale_error(const std::filesystem::path& path, const stereo_buffer& in, int bits)
{
    int channels = 0;
    const auto got = osr::test::read_audio_ints(path, &channels);
    const auto frames = in.left.samples.size();
    if (channels != 2 || got.size() != 2 * frames)
        return "read " + std::to_string(got.size()) + " samples of " + std::to_string(channels) +
               " channels";
    const int top = osr::test::full_scale_int(bits);
    for (std::size_t k = 0; k < frames; ++k)
        for (std::size_t c = 0; c < 2; ++c) {
            const float x = (c == 0 ? in.left : in.right).samples[k];
            const int v = got[2 * k + c];
            const bool right = x >= 1.0f ? v == top : v == std::numeric_limits<int>::min();
            if (!right)
                return "frame " + std::to_string(k) + " channel " + std::to_string(c) + ": " +
                       std::to_string(x) + " reads " + std::to_string(v);
        }
    return {};
}

// A mix at and past full scale reads full scale with its sign from every
// integer encoding, through both writers; libsndfile left to itself wraps
// 1.0 to -1.0 at 32 bits and in ALAC, 1.25 to -0.75 at 16 and 24 bits, and
// FLAC refuses the block.
TEST_F(audio_files, integer_encodes_clip_at_full_scale_with_their_sign)
{
    const auto in = full_scale_buffer(44100);
    for (const auto& f : osr::test::written_integer_formats()) {
        SCOPED_TRACE(f.extension + " at " + std::to_string(f.bits) + " bits");
        const auto s = output(f.extension, 0, f.bits);
        const auto content = tmp / ("content" + f.extension);
        osr::test::write_bytes(content, save_file_content(in, s));
        EXPECT_EQ(full_scale_error(content, in, f.bits), "");
        const auto file = tmp / ("file" + f.extension);
        save_file(in, s, file.string());
        EXPECT_EQ(full_scale_error(file, in, f.bits), "");
    }
}

// The integers of a plain transcription of the conversion, written by
// libsndfile's int write, which stores the top bits as they are.
std::string plain_encode(const stereo_buffer& in, int format, int bits)
{
    detail::memory_writer writer;
    SF_VIRTUAL_IO io = detail::memory_writer::callbacks();
    SF_INFO info{};
    info.samplerate = in.left.sample_rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &writer);
    if (!f)
        throw std::runtime_error(sf_strerror(nullptr));
    std::vector<int> frames;
    for (std::size_t k = 0; k < in.left.samples.size(); ++k) {
        frames.push_back(osr::test::plain_integer(in.left.samples[k], bits));
        frames.push_back(osr::test::plain_integer(in.right.samples[k], bits));
    }
    sf_writef_int(f, frames.data(), static_cast<sf_count_t>(in.left.samples.size()));
    sf_close(f);
    return writer.take();
}

// Every integer encode writes round(x * 2^(b-1)), clipped: the writers'
// vector conversion against the plain one, over noise across full scale
// and the values at each width's edges (the halves between two steps, the
// largest float under 1.0, overs and what is not a number), in blocks
// that reach past the writer's block of integers. WAV, AIFF and FLAC give
// the bytes of libsndfile's int write of the plain integers; ALAC reads
// them back.
TEST_F(audio_files, integer_encodes_write_the_rounded_and_clipped_integers)
{
    std::uint32_t x = 11;
    std::vector<float> l, r;
    for (std::size_t i = 0; i < sound_file_writer::integer_block_samples + 3000; ++i) {
        x = x * 1664525u + 1013904223u;
        const float v = static_cast<float>(x >> 8) / static_cast<float>(1u << 23) - 1.0f;
        l.push_back(v);
        r.push_back(-v);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const int bits : {16, 24, 32})
        for (const float half : {0.5f, 1.5f, -0.5f, -1.5f, 0.49999997f, -0.49999997f}) {
            l.push_back(half / std::ldexp(1.0f, bits - 1));
            r.push_back(-half / std::ldexp(1.0f, bits - 1));
        }
    for (const float v : {0.99999994f, -0.99999994f, 0.99997f, -0.99997f, 0.0f, -0.0f, 1.0f,
                          -1.0f, 1e30f, -1e30f, nan, inf, -inf, 1e-30f}) {
        l.push_back(v);
        r.push_back(-v);
    }
    const stereo_buffer in{buffer{osr::persist::array<float>(l.begin(), l.end()), 44100},
                           buffer{osr::persist::array<float>(r.begin(), r.end()), 44100}};
    for (const auto& f : osr::test::written_integer_formats()) {
        SCOPED_TRACE(f.extension + " at " + std::to_string(f.bits) + " bits");
        const auto s = output(f.extension, 0, f.bits);
        const auto content = tmp / ("content" + f.extension);
        osr::test::write_bytes(content, save_file_content(in, s));
        const auto file = tmp / ("file" + f.extension);
        save_file(in, s, file.string());
        const int format = detail::get_sndfile_format(f.extension, f.bits);
        if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_CAF) {
            const std::string plain = plain_encode(in, format, f.bits);
            EXPECT_TRUE(osr::test::read_bytes(content) == plain);
            EXPECT_TRUE(osr::test::read_bytes(file) == plain);
        }
        for (const auto& path : {content, file}) {
            const auto got = osr::test::read_audio_ints(path);
            ASSERT_EQ(got.size(), 2 * l.size());
            for (std::size_t k = 0; k < l.size(); ++k) {
                ASSERT_EQ(got[2 * k], osr::test::plain_integer(l[k], f.bits)) << l[k];
                ASSERT_EQ(got[2 * k + 1], osr::test::plain_integer(r[k], f.bits)) << r[k];
            }
        }
    }
}

// One write of a frame more than the writer converts at a time, and of a
// frame less, is written whole, mono and stereo, through libsndfile and
// through the ALAC encoder.
TEST_F(audio_files, a_write_past_the_writers_block_of_integers_is_written_whole)
{
    for (const int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_CAF | SF_FORMAT_ALAC_24})
        for (const int channels : {1, 2})
            for (const int more : {-1, 1}) {
                const auto frames = static_cast<sf_count_t>(
                    sound_file_writer::integer_block_samples / static_cast<std::size_t>(channels)) +
                                    more;
                SCOPED_TRACE(std::to_string(format) + ", " + std::to_string(channels) +
                             " channels, " + std::to_string(frames) + " frames");
                std::vector<float> samples(static_cast<std::size_t>(frames * channels));
                for (std::size_t i = 0; i < samples.size(); ++i)
                    samples[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
                const std::vector<float> given = samples;
                SF_INFO info{};
                info.samplerate = 44100;
                info.channels = channels;
                info.format = format;
                const int bits = format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16) ? 16 : 24;
                const auto path = tmp / (bits == 16 ? "block.wav" : "block.caf");
                auto file = sound_file_writer::open(path.string(), info);
                ASSERT_TRUE(file);
                EXPECT_EQ(file.write(samples.data(), frames), frames);
                EXPECT_EQ(file.close(), 0);
                const auto got = osr::test::read_audio_ints(path);
                ASSERT_EQ(got.size(), given.size());
                for (std::size_t i = 0; i < given.size(); ++i)
                    ASSERT_EQ(got[i], osr::test::plain_integer(given[i], bits)) << i;
            }
}

// The conversion itself, over every sample of a block and its tail.
TEST(to_integers, is_the_plain_conversion_at_every_width)
{
    std::uint32_t x = 3;
    std::vector<float> in;
    for (int i = 0; i < 4099; ++i) {
        x = x * 1664525u + 1013904223u;
        in.push_back((static_cast<float>(x >> 8) / static_cast<float>(1u << 23) - 1.0f) * 1.1f);
    }
    for (const float v : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e20f, -1e20f, 1.0f, -1.0f,
                          std::numeric_limits<float>::denorm_min()})
        in.push_back(v);
    for (const int bits : {8, 16, 24, 32}) {
        std::vector<int> out(in.size());
        detail::to_integers(in.data(), out.data(), in.size(), bits);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(out[i], osr::test::plain_integer(in[i], bits)) << bits << " bits: " << in[i];
    }
}

// A float encoding keeps samples past full scale; the lossy coders are
// given full scale at most.
TEST_F(audio_files, float_encodings_keep_samples_past_full_scale_and_lossy_ones_do_not)
{
    const auto path = tmp / "float.wav";
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> samples{1.25f, -1.25f, 1.0f, -1.0f, 3.5f};
    {
        auto file = sound_file_writer::open(path.string(), info);
        ASSERT_TRUE(file);
        std::vector<float> block = samples;
        EXPECT_EQ(file.write(block.data(), 5), 5);
        EXPECT_EQ(file.close(), 0);
    }
    EXPECT_EQ(osr::test::read_audio_file(path).samples, samples);

    std::vector<float> loud(48000);
    for (std::size_t i = 0; i < loud.size(); ++i)
        loud[i] = 1.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    const auto b = make_mono_buffer(osr::persist::array<float>(loud.begin(), loud.end()), 48000);
    const auto back = load_file_from_content(save_file_content(b, output(".opus", 0)));
    // What the coder's own overshoot adds to full scale, not the 1.5 given.
    EXPECT_LT(*std::max_element(back.left.samples.begin(), back.left.samples.end()), 1.15f);
}

// What is not a number, the infinities and huge samples among a tone, in
// every format the library writes: integers write the rounded and clipped
// conversion and 0 for what is not finite, float WAV keeps every finite
// value and writes 0 for the rest, and the lossy coders neither abort nor
// fail the buffer and decode the tone, within full scale.
TEST_F(audio_files, non_finite_and_huge_samples_write_as_stated_in_every_format)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {nan, inf, -inf, 1e30f, -1e30f, 1e20f, -1e20f,
                              1.0f, -1.0f, 1.5f,  -1.5f, -nan,   0.25f};
    const std::size_t frames = 48000;
    std::vector<float> l(frames), r(frames), clean(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        clean[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
        l[i] = r[i] = clean[i];
        if (i % 97 == 3) {
            l[i] = specials[(i / 97) % std::size(specials)];
            r[i] = specials[(i / 97 + 5) % std::size(specials)];
        }
    }
    const stereo_buffer in{buffer{osr::persist::array<float>(l.begin(), l.end()), 48000},
                           buffer{osr::persist::array<float>(r.begin(), r.end()), 48000}};
    for (const auto& f : osr::test::written_integer_formats()) {
        SCOPED_TRACE(f.extension + " at " + std::to_string(f.bits) + " bits");
        const auto path = tmp / ("specials" + f.extension);
        osr::test::write_bytes(path, save_file_content(in, output(f.extension, 0, f.bits)));
        const auto got = osr::test::read_audio_ints(path);
        ASSERT_EQ(got.size(), 2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(got[2 * i], osr::test::plain_integer(l[i], f.bits)) << l[i];
            ASSERT_EQ(got[2 * i + 1], osr::test::plain_integer(r[i], f.bits)) << r[i];
        }
    }
    {
        SCOPED_TRACE("float WAV");
        const auto path = tmp / "specials_float.wav";
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        std::vector<float> block;
        for (std::size_t i = 0; i < frames; ++i)
            block.insert(block.end(), {l[i], r[i]});
        auto file = sound_file_writer::open(path.string(), info);
        ASSERT_TRUE(file);
        EXPECT_EQ(file.write(block.data(), static_cast<sf_count_t>(frames)),
                  static_cast<sf_count_t>(frames));
        EXPECT_EQ(file.close(), 0);
        const auto got = osr::test::read_audio_file(path).samples;
        ASSERT_EQ(got.size(), 2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(got[2 * i], std::isfinite(l[i]) ? l[i] : 0.0f) << l[i];
            ASSERT_EQ(got[2 * i + 1], std::isfinite(r[i]) ? r[i] : 0.0f) << r[i];
        }
    }
    const auto tone = make_mono_buffer(osr::persist::array<float>(clean.begin(), clean.end()), 48000);
    for (const std::string device : {".mp3", ".ogg", ".opus"}) {
        SCOPED_TRACE(device);
        const auto back = load_file_from_content(save_file_content(in, output(device, 0)));
        const auto plain = load_file_from_content(save_file_content(tone, output(device, 0)));
        ASSERT_GT(back.left.samples.size(), frames / 2);
        for (const auto* channel : {&back.left, &back.right})
            for (const float x : channel->samples)
                ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 1.5f) << x;
        const std::size_t n = back.left.samples.size();
        EXPECT_NEAR(rms(back.left, n / 4, 3 * n / 4), rms(plain.left, n / 4, 3 * n / 4), 0.05);
    }
}

// Every failed write names the file and the system's reason: a device that
// takes nothing, and a disk that fills up on the way, in each kind of
// encoder (FLAC's and Ogg's replace a full disk by codes of their own).
TEST_F(audio_files, a_failed_write_names_the_file_and_the_systems_reason)
{
    // Noise, which no coder makes small: 12 s at 48 kHz, more than the
    // disk's 64 KB in every format.
    const auto noise = [] {
        std::vector<float> v(576000);
        std::uint32_t x = 5;
        for (auto& s : v) {
            x = x * 1664525u + 1013904223u;
            s = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
        }
        return make_mono_buffer(osr::persist::array<float>(v.begin(), v.end()), 48000);
    }();
    const std::string full = "System error : No space left on device.";
    const auto error_of = [&](const std::string& device, const std::string& path,
                              const std::string& name) -> std::string {
        try {
            save_file(noise, output(device, 0), path, name);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    for (const std::string device : {".wav", ".aiff", ".flac", ".caf", ".ogg"}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(error_of(device, "/dev/full", "/dev/full"),
                  "error while writing file '/dev/full': " + full);
    }
    const auto mnt = tmp / "mnt";
    std::filesystem::create_directory(mnt);
    const auto report = osr::test::run_in_mount_namespace([&]() -> std::string {
        osr::test::mount_tmpfs(mnt, 64 * 1024);
        for (const std::string device : {".wav", ".aiff", ".flac", ".caf", ".ogg", ".mp3"}) {
            const auto path = (mnt / ("take" + device)).string();
            const auto what = error_of(device, path, "/the/take" + device);
            if (what != "error while writing file '/the/take" + device + "': " + full)
                return device + ": " + what;
            std::filesystem::remove(path);
        }
        return {};
    });
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

// A recording's channels written straight from the chunks they were
// recorded into make the file their samples make as one block, at every
// length around the encoder's block of 4096 frames; samples past full scale
// are clipped, never wrapped.
TEST_F(audio_files, a_recording_written_from_its_chunks_is_the_file_of_its_samples)
{
    auto sample = [](int c, std::size_t i) {
        if (i % 997 == 5)
            return c == 0 ? 1.5f : -1.5f;
        return static_cast<float>(c + 1) / 8.0f + static_cast<float>(i % 1024) / 32768.0f;
    };
    for (const std::size_t frames : {0u, 1u, 4095u, 4096u, 4097u, 3u * 4096u + 17u}) {
        osr::persist::vector<float> l, r;
        std::vector<float> lf, rf;
        // In pieces of a step's length, as the drain appends them.
        for (std::size_t at = 0; at < frames; at += 300) {
            std::vector<float> pl, pr;
            for (std::size_t i = at; i < std::min(frames, at + 300); ++i) {
                pl.push_back(sample(0, i));
                pr.push_back(sample(1, i));
            }
            l = std::move(l).append(pl.data(), pl.data() + pl.size());
            r = std::move(r).append(pr.data(), pr.data() + pr.size());
            lf.insert(lf.end(), pl.begin(), pl.end());
            rf.insert(rf.end(), pr.begin(), pr.end());
        }
        const auto chunked = tmp / "chunked.wav";
        const auto whole = tmp / "whole.wav";
        save_file(recording_stereo_buffer{{l, 48000}, {r, 48000}}, output(".wav", 0),
                  chunked.string());
        const stereo_buffer one =
            frames == 0 ? make_mono_buffer({}, 48000)
                        : stereo_buffer{{osr::persist::array<float>(lf.begin(), lf.end()), 48000},
                                        {osr::persist::array<float>(rf.begin(), rf.end()), 48000}};
        save_file(one, output(".wav", 0), whole.string());
        EXPECT_EQ(osr::test::read_bytes(chunked), osr::test::read_bytes(whole)) << frames;
        const auto back = load_file(chunked.string());
        ASSERT_EQ(back.left.samples.size(), frames);
        EXPECT_EQ(back.is_mono(), frames == 0);
        for (std::size_t i = 0; i < frames; ++i) {
            const float full = 32767.0f / 32768.0f;
            // Clipped as every integer encode is: to the largest positive
            // sample and to -1.0.
            const float want_l = std::clamp(lf[i], -1.0f, full);
            const float want_r = std::clamp(rf[i], -1.0f, full);
            ASSERT_EQ(back.left.samples[i], want_l) << frames << " frame " << i;
            ASSERT_EQ(back.right.samples[i], want_r) << frames << " frame " << i;
        }
    }
    EXPECT_THROW(save_file(recording_stereo_buffer{{{}, 48000}, {{}, 48000}}, output(".wav", 44100),
                           (tmp / "other_rate.wav").string()),
                 std::invalid_argument);
}

TEST(audio_file, empty_buffer_writes_an_empty_file)
{
    stereo_buffer empty{buffer{{}, 44100}, buffer{{}, 44100}};
    auto bytes = save_file_content(empty, output(".wav", 0));
    auto back = load_file_from_content(bytes);
    EXPECT_EQ(back.left.samples.size(), 0u);
    EXPECT_EQ(back.left.sample_rate, 44100);
}

TEST(audio_file, placeholders_throw)
{
    EXPECT_THROW(load_file_native("a.wav"), std::runtime_error);
    EXPECT_THROW(load_file_from_bundle_native("b", "a.wav"), std::runtime_error);
    EXPECT_THAT([] { osr::model::detect_onsets({}, 512, 256); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::StrEq("onset_detection: python not enabled!")));
}

// Every format, cut short and scrambled: an error or a buffer, never a crash
// or a read outside the bytes (the sanitizers watch).
TEST(audio_file, corrupt_and_truncated_content_gives_an_error_not_a_crash)
{
    auto buf = sine_buffer(48000, 6000, false);
    unsigned seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (const char* device : {".wav", ".aiff", ".flac", ".caf", ".ogg", ".opus", ".mp3"}) {
        const std::string good = save_file_content(buf, output(device, 48000));
        std::vector<std::string> bad;
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{12},
                              std::size_t{44}, std::size_t{100}, good.size() / 2, good.size() - 1})
            bad.push_back(good.substr(0, std::min(n, good.size())));
        for (int round = 0; round < 40; ++round) {
            std::string s = good;
            const int flips = 1 + static_cast<int>(next() % 16);
            for (int i = 0; i < flips; ++i) {
                // Mostly in the header, where the sizes and counts live.
                const std::size_t at =
                    next() % 4 ? next() % std::min<std::size_t>(s.size(), 128) : next() % s.size();
                s[at] = static_cast<char>(next());
            }
            bad.push_back(std::move(s));
        }
        // libsndfile's Ogg reader leaks its codec state when a malformed
        // stream fails to open inside sf_open_virtual, which then returns no
        // handle to close; that leak is not ours to report here.
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler outside_our_code;
#endif
        for (const auto& s : bad) {
            try {
                auto b = load_file_from_content(s);
                EXPECT_LE(b.left.samples.size(), b.right.samples.size());
            } catch (const std::runtime_error&) {
            }
        }
    }
}

TEST(audio_file, header_claiming_huge_length_reserves_by_the_content_size)
{
    EXPECT_EQ(detail::decode_reserve(std::int64_t{1} << 50, 1000), 1000u);
    EXPECT_EQ(detail::decode_reserve(500, 1000), 500u);
    EXPECT_EQ(detail::decode_reserve(-1, 1000), 0u);
    // A WAV whose data chunk says 4 GB but holds 8 bytes.
    auto bytes = save_file_content(sine_buffer(8000, 4, true), output(".wav", 0));
    auto at = bytes.find("data");
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i)
        bytes[at + 4 + i] = '\xff';
    auto b = load_file_from_content(bytes);
    EXPECT_LE(b.left.samples.size(), 4u);
}

TEST(memory_reader, seeks_stay_within_the_bytes)
{
    const std::string data = "0123456789";
    detail::memory_reader r{data};
    EXPECT_EQ(r.length(), 10);
    EXPECT_EQ(r.seek(-5, SEEK_SET), 0);
    EXPECT_EQ(r.seek(50, SEEK_SET), 10);
    char out[16] = {};
    EXPECT_EQ(r.read(out, 4), 0);
    EXPECT_EQ(r.seek(-3, SEEK_END), 7);
    EXPECT_EQ(r.read(out, 16), 3);
    EXPECT_EQ(std::string(out, 3), "789");
    EXPECT_EQ(r.seek(2, 99), 10); // unknown whence: unchanged
    EXPECT_EQ(r.seek(INT64_MAX, SEEK_CUR), 10);
    EXPECT_EQ(r.seek(INT64_MIN, SEEK_CUR), 0);
    EXPECT_EQ(r.seek(-20, SEEK_CUR), 0);
    EXPECT_EQ(r.read(out, -1), 0);
    EXPECT_EQ(r.seek(4, SEEK_CUR), 4);
    EXPECT_EQ(r.tell(), 4);
    auto io = detail::memory_reader::callbacks();
    EXPECT_EQ(io.write("x", 1, &r), 0);
}

TEST(memory_writer, length_is_the_highest_write_and_errors_are_codes)
{
    detail::memory_writer w;
    EXPECT_EQ(w.write("abcd", 4), 4);
    EXPECT_EQ(w.seek(8, SEEK_SET), 8);
    EXPECT_EQ(w.length(), 4);
    EXPECT_EQ(w.write("xy", 2), 2);
    EXPECT_EQ(w.length(), 10);
    EXPECT_EQ(w.seek(1, 42), -1);
    EXPECT_EQ(w.seek(-20, SEEK_CUR), -1);
    EXPECT_EQ(w.seek(1, SEEK_SET), 1);
    char out[3] = {};
    EXPECT_EQ(w.read(out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "bcd");
    EXPECT_EQ(w.take(), std::string("abcd\0\0\0\0xy", 10));
}

} // namespace

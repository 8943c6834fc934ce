/*
 * Generates sine audio, moves it to and from disk through libsndfile, and gives the integer values
 * a test can expect back. Float samples travel as interleaved audio_data, while read_audio_ints
 * returns left-justified 32-bit integers, the same scale full_scale_int and plain_integer compute
 * in. The functions share no state, and a file that cannot be opened raises std::runtime_error.
 */
#include "tests/support/audio_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

#include <sndfile.h>

namespace osr::test {

audio_data make_sine(double frequency, double seconds, int sample_rate, int channels,
                     float amplitude)
{
    audio_data d;
    d.channels = channels;
    d.sample_rate = sample_rate;
    // Rounded, not truncated, so a product that lands just under a whole number in floating point
    // does not lose a frame.
    auto frames = static_cast<long>(std::lround(seconds * sample_rate));
    d.samples.resize(static_cast<std::size_t>(frames * channels));
    for (long i = 0; i < frames; ++i) {
        // The phase comes from the frame index in double precision, so no error builds up over a
        // long signal.
        auto v = amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(i) / sample_rate);
        for (int c = 0; c < channels; ++c)
            d.samples[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(v);
    }
    return d;
}

void write_audio_file(const std::filesystem::path& path, const audio_data& data, int format)
{
    SF_INFO info{};
    info.channels = data.channels;
    info.samplerate = data.sample_rate;
    info.format = format ? format : (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("could not write test audio " + path.string() + ": " +
                                 sf_strerror(nullptr));
    // In blocks: libvorbis copies all the samples one write hands it onto its
    // stack.
    const sf_count_t frames = data.frames();
    sf_count_t written = 0;
    while (written < frames) {
        const sf_count_t n = std::min<sf_count_t>(4096, frames - written);
        // A short block ends the loop with `written` below `frames`, which raises the error once
        // the file is closed.
        if (sf_writef_float(f, data.samples.data() + written * data.channels, n) != n)
            break;
        written += n;
    }
    sf_close(f);
    if (written != frames)
        throw std::runtime_error("short write of test audio " + path.string());
}

audio_data read_audio_file(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        throw std::runtime_error("could not read test audio " + path.string() + ": " +
                                 sf_strerror(nullptr));
    audio_data d;
    d.channels = info.channels;
    d.sample_rate = info.samplerate;
    d.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    auto got = sf_readf_float(f, d.samples.data(), info.frames);
    sf_close(f);
    // The buffer was sized from the header's frame count; cutting it to what was decoded keeps
    // silent zeros from passing as audio.
    d.samples.resize(static_cast<std::size_t>(got * info.channels));
    return d;
}

std::vector<int> read_audio_ints(const std::filesystem::path& path, int* channels)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        throw std::runtime_error("could not read test audio " + path.string() + ": " +
                                 sf_strerror(nullptr));
    std::vector<int> samples(static_cast<std::size_t>(info.frames * info.channels));
    const auto got = sf_readf_int(f, samples.data(), info.frames);
    sf_close(f);
    samples.resize(static_cast<std::size_t>(got * info.channels));
    // Set only after a successful read, so a throw leaves the caller's value untouched.
    if (channels)
        *channels = info.channels;
    return samples;
}

std::vector<integer_format> written_integer_formats()
{
    return {{".wav", 16},  {".wav", 24},  {".wav", 32}, {".aiff", 16}, {".aiff", 24},
            {".aiff", 32}, {".flac", 16}, {".flac", 24}, {".caf", 16},  {".alac", 24}};
}

int full_scale_int(int bits)
{
    // For 16 bits, 32767 << 16 gives 2147418112. Unsigned arithmetic keeps the shift by 31 defined
    // when bits is 32.
    return static_cast<int>(((std::uint32_t{1} << (bits - 1)) - 1) << (32 - bits));
}

int plain_integer(float x, int bits)
{
    if (!std::isfinite(x))
        return 0;
    const double scale = std::ldexp(1.0, bits - 1);
    // Positive full scale has no code of its own: at 16 bits, 1.0 scales to 32768 and is clipped
    // to 32767. Double holds these limits exactly even at 32 bits, which float could not.
    const double v = std::clamp(std::round(double(x) * scale), -scale, scale - 1.0);
    // Moves the value to the top of the 32 bits: 0.5 at 16 bits is 16384 * 65536 = 1073741824.
    return static_cast<int>(static_cast<std::int64_t>(v) * (std::int64_t{1} << (32 - bits)));
}

std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("could not open " + path.string());
    // Stream buffer iterators take each byte as it is, whitespace included; an empty file gives an
    // empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("could not write " + path.string());
}

} // namespace osr::test

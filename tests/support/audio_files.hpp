#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace osr::test {

// Interleaved float samples with their layout.
struct audio_data
{
    int channels = 1;
    int sample_rate = 44100;
    std::vector<float> samples; // interleaved

    long frames() const { return channels ? static_cast<long>(samples.size()) / channels : 0; }
};

// A sine of the given frequency and amplitude on every channel.
audio_data make_sine(double frequency, double seconds, int sample_rate = 44100,
                     int channels = 1, float amplitude = 0.5f);

// Writes audio with libsndfile; format is a libsndfile SF_FORMAT_* value
// (default: 16-bit WAV). Throws std::runtime_error on failure.
void write_audio_file(const std::filesystem::path& path, const audio_data& data,
                      int format = 0);

// Reads any file libsndfile decodes, as interleaved floats.
audio_data read_audio_file(const std::filesystem::path& path);

// Reads any file libsndfile decodes as interleaved 32-bit integers, as
// libsndfile scales them (full scale at the top of the 32 bits), with its
// channel count.
std::vector<int> read_audio_ints(const std::filesystem::path& path, int* channels = nullptr);

// An integer encoding the library writes: the extension that names it and
// its bit depth.
struct integer_format
{
    std::string extension;
    int bits;
};

// Every one: WAV, AIFF and FLAC PCM, CAF with ALAC (16 and 24 bits).
std::vector<integer_format> written_integer_formats();

// The largest positive sample of a `bits`-bit encoding, as read_audio_ints
// reads it.
int full_scale_int(int bits);

// What an integer encode of `bits` bits writes for x, as read_audio_ints
// reads it, transcribed plainly: x * 2^(bits-1) rounded to the nearest
// (halves away from zero), clipped to [-2^(bits-1), 2^(bits-1) - 1]; 0 for
// what is not finite. -1.0 reads as the full negative sample,
// std::numeric_limits<int>::min().
int plain_integer(float x, int bits);

// The bytes of a file, for in-memory readers and corruption tests.
std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

} // namespace osr::test

// Writes one short file of every format the library writes, as the fuzzer's
// starting corpus, those that count their frames in a header cut inside
// it, and streams built at the edges of the header reads' buffers: seeds
// DIR

#include "osr/audio/audio_file.hpp"
#include "osr/audio/alac_file.hpp"
#include "osr/audio/alac_reader.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/alac_packets.hpp"
#include "tests/support/coded_streams.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

void write_seed(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file whose header counts its frames, cut where each read of the count
// ends and a byte before: each of its fixed buffers filled to its last byte
// and one short of it.
void write_header_cuts(const std::string& dir, const std::string& name, const std::string& bytes)
{
    std::set<std::size_t> ends;
    const auto count = osr::audio::detail::counted_frames(
        [&](std::uint64_t at, char* out, std::size_t n) {
            ends.insert(static_cast<std::size_t>(at + n));
            if (at >= bytes.size())
                return std::size_t{0};
            n = std::min<std::size_t>(n, bytes.size() - static_cast<std::size_t>(at));
            std::memcpy(out, bytes.data() + at, n);
            return n;
        },
        bytes.size());
    if (!count)
        return;
    for (const std::size_t end : ends)
        for (const std::size_t size : {end - 1, end})
            if (size < bytes.size())
                write_seed(dir + "/" + name + "_cut_at_" + std::to_string(size),
                           bytes.substr(0, size));
}

std::string read_seed(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct format
    {
        const char* ext;
        int bits;
        int rate;
    };
    const format formats[] = {{".wav", 16, 8000},  {".wav", 24, 44100}, {".aiff", 16, 8000},
                              {".flac", 16, 8000}, {".caf", 16, 8000},  {".caf", 24, 8000},
                              {".ogg", 16, 8000},  {".opus", 16, 8000}, {".mp3", 16, 8000}};
    int n = 0;
    for (const auto& f : formats) {
        for (bool mono : {true, false}) {
            std::vector<float> l(800), r(800);
            for (std::size_t i = 0; i < l.size(); ++i) {
                l[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
                r[i] = 0.3f * std::sin(0.23f * static_cast<float>(i));
            }
            osr::audio::buffer left{osr::persist::array<float>(l.begin(), l.end()), f.rate};
            osr::audio::buffer right{osr::persist::array<float>(r.begin(), r.end()), f.rate};
            osr::audio::stereo_buffer b = mono ? osr::audio::stereo_buffer{left, left}
                                               : osr::audio::stereo_buffer{left, right};
            osr::audio::settings s;
            s.device = f.ext;
            s.bit_depth = f.bits;
            s.sample_rate = f.rate;
            const std::string bytes = osr::audio::save_file_content(b, s);
            const std::string name = "seed" + std::to_string(n++) + f.ext;
            write_seed(dir + "/" + name, bytes);
            write_header_cuts(dir, name, bytes);
        }
    }
    // Silence in FLAC of unknown length, under a byte a frame: its storage
    // grows past the first reservation, here to a frame past the first
    // growth.
    const std::vector<float> zeros((std::size_t{1} << 22) + 1, 0.0f);
    osr::audio::settings s;
    s.device = ".flac";
    s.bit_depth = 16;
    s.sample_rate = 8000;
    std::string bytes = osr::audio::save_file_content(
        osr::audio::make_mono_buffer(osr::persist::array<float>(zeros.begin(), zeros.end()), 8000),
        s);
    // The stream header's frame count, 36 bits from byte 21 on.
    bytes[21] = static_cast<char>(bytes[21] & 0xf0);
    for (std::size_t i = 22; i < 26; ++i)
        bytes[i] = 0;
    std::ofstream out(dir + "/unknown_length_past_a_piece.flac", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Read as archive entries: a file of one reading chunk (4,096 bytes), in
    // 8-bit mono WAV (a header of 44 bytes and a byte a frame), and the same
    // with one byte more after its samples.
    std::vector<float> ramp(4096 - 44);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
    const std::string chunk = dir + "/chunk.wav";
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    SNDFILE* f = sf_open(chunk.c_str(), SFM_WRITE, &info);
    if (!f || sf_writef_float(f, ramp.data(), static_cast<sf_count_t>(ramp.size())) !=
                  static_cast<sf_count_t>(ramp.size())) {
        std::fprintf(stderr, "cannot write %s\n", chunk.c_str());
        return 1;
    }
    sf_close(f);
    std::ifstream in(chunk, std::ios::binary);
    const std::string whole{std::istreambuf_iterator<char>(in), {}};
    std::ofstream past(dir + "/chunk_and_a_byte.wav", std::ios::binary);
    past << whole << '\0';
    // Read as archive entries: a WAV of the bytes an entry's reader keeps
    // (64 KiB), whose samples a chunk follows that libsndfile reads past them
    // before it comes back to their start, and the same with one byte more.
    {
        const auto field = [](std::string& s, std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                s.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
        };
        constexpr std::uint32_t kept = osr::util::archive_entry_window;
        constexpr std::uint32_t after = 100;
        constexpr std::uint32_t samples = kept - 12 - 24 - 8 - 8 - after;
        std::string wav = "RIFF";
        field(wav, kept - 8, 4);
        wav += "WAVEfmt ";
        field(wav, 16, 4);
        field(wav, 1, 2);     // integer samples
        field(wav, 1, 2);     // one channel
        field(wav, 8000, 4);  // frames a second
        field(wav, 16000, 4); // bytes a second
        field(wav, 2, 2);     // bytes a frame
        field(wav, 16, 2);    // bits a sample
        wav += "data";
        field(wav, samples, 4);
        for (std::uint32_t i = 0; i < samples; ++i)
            wav.push_back(static_cast<char>(i * 7 % 251));
        wav += "abcd";
        field(wav, after, 4);
        wav += std::string(after, 'z');
        write_seed(dir + "/window.wav", wav);
        write_seed(dir + "/window_and_a_byte.wav", wav + '\0');
    }
    // A 16-bit WAV whose last 5 KB of samples hold the archive end record's
    // signature as many times as an archive may hold end records: with the
    // archive's own that is one past the limit, and a stored entry of it
    // still reads as the file does.
    {
        std::vector<float> tone(8000);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
        osr::audio::settings wav;
        wav.device = ".wav";
        wav.bit_depth = 16;
        wav.sample_rate = 8000;
        std::string marked = osr::audio::save_file_content(
            osr::audio::make_mono_buffer(osr::persist::array<float>(tone.begin(), tone.end()),
                                         8000),
            wav);
        const std::size_t span = 5 * 1024;
        const int n = osr::util::max_archive_end_records;
        for (int i = 0; i < n; ++i)
            marked.replace(marked.size() - span + static_cast<std::size_t>(i) * (span / n), 4,
                           "PK\x05\x06", 4);
        std::ofstream signatures(dir + "/end_record_signatures.wav", std::ios::binary);
        signatures.write(marked.data(), static_cast<std::streamsize>(marked.size()));
    }

    // CAF of plain samples, which counts its frames by its data's size, not
    // in a packet table as ALAC does.
    const std::string caf = dir + "/pcm.caf";
    info = SF_INFO{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    f = sf_open(caf.c_str(), SFM_WRITE, &info);
    if (!f || sf_writef_float(f, ramp.data(), static_cast<sf_count_t>(ramp.size() / 2)) !=
                  static_cast<sf_count_t>(ramp.size() / 2)) {
        std::fprintf(stderr, "cannot write %s\n", caf.c_str());
        return 1;
    }
    sf_close(f);
    write_header_cuts(dir, "pcm.caf", read_seed(caf));
    // CAF files of verbatim ALAC packets: a pair of 24 and of 32 bits (which
    // the reader splits for libavcodec), the packet table before and after
    // the data, cookies and packet tables at their read's buffer and one
    // byte past it, packets of the most frames and bytes and one past them.
    {
        std::vector<std::int32_t> noise;
        std::uint32_t x = 1;
        for (int i = 0; i < 2 * 300; ++i) {
            x = x * 1664525u + 1013904223u;
            noise.push_back(static_cast<std::int32_t>(x));
        }
        const auto narrowed = [&](int bits, std::size_t samples) {
            std::vector<std::int32_t> v;
            for (std::size_t i = 0; i < samples; ++i)
                v.push_back(noise[i % noise.size()] >> (32 - bits));
            return v;
        };
        const auto alac = [&](const std::string& name, osr::test::alac_caf_shape shape,
                              std::size_t frames) {
            const std::string bytes = osr::test::alac_caf(
                shape, narrowed(shape.bits, frames * static_cast<std::size_t>(shape.channels)));
            write_seed(dir + "/" + name + ".caf", bytes);
            return bytes;
        };
        osr::test::alac_caf_shape pair;
        pair.packet_frames = 64;
        write_header_cuts(dir, "pair24.caf", alac("pair24", pair, 300));
        pair.table_after_data = true;
        alac("pair24_table_after", pair, 300);
        pair.bits = 32;
        alac("pair32", pair, 300);
        for (const std::size_t more : {0, 1}) {
            osr::test::alac_caf_shape cookie;
            cookie.packet_frames = 64;
            cookie.cookie_in_atoms = true;
            cookie.cookie_tail = more;
            alac("cookie_in_atoms_" + std::to_string(48 + more), cookie, 100);
            cookie.cookie_in_atoms = false;
            cookie.cookie_tail = osr::audio::detail::alac_cookie_read_size - 24 + more;
            alac("cookie_alone_" + std::to_string(48 + more), cookie, 100);
        }
        // 16-bit mono packets of 61 frames: 126 bytes (a size of one byte),
        // padded by 2 to 128 (a size of two).
        const std::size_t block = osr::audio::detail::alac_table_block_size;
        for (const bool past : {false, true}) {
            osr::test::alac_caf_shape table;
            table.bits = 16;
            table.channels = 1;
            table.packet_frames = 61;
            table.packet_padding = 2;
            table.paddings = {0};
            const std::size_t full = past ? block / 2 : (block - 2) / 2;
            alac(past ? "table_past_its_block" : "table_of_its_block", table,
                 (1 + full) * 61 + (past ? 0 : 1));
        }
        osr::test::alac_caf_shape longest;
        longest.bits = 16;
        longest.channels = 1;
        longest.packet_frames = osr::audio::detail::alac_max_packet_frames;
        alac("most_frames", longest, 100);
        longest.packet_frames += 1;
        alac("most_frames_and_one", longest, 100);
        osr::test::alac_caf_shape largest;
        largest.bits = 16;
        largest.channels = 2;
        largest.packet_frames = 64;
        // A pair's packet padded to the size of a verbatim element a
        // channel with a frame count.
        largest.packet_padding =
            osr::audio::detail::alac_largest_packet(2, 16, 64) -
            osr::test::alac_verbatim_packet(largest, narrowed(16, 2 * 64), 0, 64).size();
        alac("most_bytes", largest, 64 * 3);
        largest.packet_padding += 1;
        alac("most_bytes_and_one", largest, 64 * 3);
    }
    // Ogg and MPEG streams at each fixed buffer's size and one past it.
    for (const auto& stream : osr::test::buffer_edge_streams())
        write_seed(dir + "/" + stream.name, stream.bytes);
    return 0;
}

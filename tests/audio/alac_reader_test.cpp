#include "osr/audio/alac_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>
#include <zip.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "osr/audio/audio_file.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/alac_packets.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/alloc_scope.hpp"
#include "tests/support/failing_libc.hpp"
#include "tests/support/ffmpeg_reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::audio {
namespace {

namespace fs = std::filesystem;

enum class content {
    tones, // compresses
    noise, // independent full-scale noise on every channel: does not compress
};

// Sample i of channel c, in the top `bits` of 32, the same wherever it is
// asked for. Noise reaches both ends of the range.
int sample_of(content what, int bits, int c, std::int64_t i)
{
    const int shift = 32 - bits;
    if (what == content::tones) {
        const double v = 0.5 * std::sin(2 * std::numbers::pi * (220.0 + 110.0 * c) * i / 44100.0);
        return static_cast<int>(std::lround(std::ldexp(v, bits - 1))) * (1 << shift);
    }
    std::uint64_t x = static_cast<std::uint64_t>(i) * 16 + static_cast<std::uint64_t>(c) + 1;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    if (i % 97 == 0)
        x = c % 2 ? 0x7fffffffu : 0x80000000u; // the ends of the range
    return static_cast<int>(static_cast<std::uint32_t>(x) >> shift << shift);
}

std::vector<int> ints_of(content what, int bits, int channels, std::int64_t frames)
{
    std::vector<int> v;
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v.push_back(sample_of(what, bits, c, i));
    return v;
}

// The same samples as a hand-built file takes them: `bits`-bit integers.
std::vector<std::int32_t> narrowed(const std::vector<int>& ints, int bits)
{
    std::vector<std::int32_t> v;
    for (const int x : ints)
        v.push_back(x >> (32 - bits));
    return v;
}

// A file on disk and its bytes in memory, as the "stored" entry of a bundle
// on disk and the "deflated" entry of the same bundle in memory.
struct sources
{
    fs::path file;
    std::string bytes;
    fs::path bundle;
    std::string bundle_bytes;
};

sources sources_of(const fs::path& file)
{
    const auto bundle = fs::path{file.string() + ".zip"};
    const std::string bytes = test::read_bytes(file);
    auto archive = util::zip_archive::open(bundle.string(), ZIP_CREATE | ZIP_TRUNCATE);
    archive.add_bytes("deflated", bytes);
    archive.store_uncompressed(archive.add_bytes("stored", bytes));
    archive.close();
    return {file, bytes, bundle, test::read_bytes(bundle)};
}

constexpr const char* source_names[] = {"from disk", "from memory", "stored in a bundle on disk",
                                        "deflated in a bundle in memory"};

// The decode of source `from`; messages call it `name` except on disk.
stereo_buffer decode_from(const sources& s, int from, const std::string& name)
{
    if (from == 0)
        return load_file(s.file.string());
    if (from == 1)
        return load_file_from_content(s.bytes, name);
    auto entry = from == 2 ? util::open_archive_entry(s.bundle.string(), "stored")
                           : util::open_archive_buffer_entry(s.bundle_bytes, "deflated");
    return load_file_from_archive_entry(entry, name);
}

std::string outcome(const sources& s, int from, const std::string& name)
{
    try {
        return "decoded " + std::to_string(decode_from(s, from, name).frames().value) + " frames";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// "" when every source of the file decodes as its first two channels of
// `ints` (`channels` interleaved), read as libsndfile reads integers
// (n / 2^31 of the sample in the top bits), and, where FFmpeg decodes the
// file (it takes no pair of 32-bit channels), FFmpeg decodes all of them
// after the frames `primed`, which it keeps; else the first difference.
std::string read_back_error(const fs::path& path, const std::vector<int>& ints, int channels,
                            bool ffmpeg_decodes = true, const std::vector<int>& primed = {})
{
    const auto s = sources_of(path);
    const std::size_t frames = ints.size() / static_cast<std::size_t>(channels);
    for (int from = 0; from < 4; ++from) {
        stereo_buffer b;
        try {
            b = decode_from(s, from, "song");
        } catch (const std::runtime_error& e) {
            return std::string{source_names[from]} + ": " + e.what();
        }
        if (b.frames().value != static_cast<std::int64_t>(frames) ||
            (frames > 0 && (b.is_mono() != (channels == 1) || b.sample_rate() != 44100)))
            return std::string{source_names[from]} + ": decodes " +
                   std::to_string(b.frames().value) + " frames";
        for (std::size_t i = 0; i < frames; ++i)
            for (int c = 0; c < std::min(channels, 2); ++c) {
                const int want =
                    ints[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
                const float got = (c == 0 ? b.left : b.right).samples[i];
                if (got != static_cast<float>(std::ldexp(want, -31)))
                    return std::string{source_names[from]} + ": frame " + std::to_string(i) +
                           " channel " + std::to_string(c) + " decodes " +
                           std::to_string(std::ldexp(got, 31)) + " for " + std::to_string(want);
            }
    }
    // FFmpeg's CAF reader takes no file without packets.
    if (frames == 0 || !ffmpeg_decodes)
        return {};
    std::vector<int> all = primed;
    all.insert(all.end(), ints.begin(), ints.end());
    const auto other = test::ffmpeg_read(path);
    if (other.channels != channels || other.ints != all)
        return "FFmpeg reads " + std::to_string(other.frames()) + " frames of " +
               std::to_string(other.channels) + " channels, not the same samples";
    return {};
}

// Writes integers with libsndfile's own ALAC encoder.
void sndfile_write(const fs::path& path, const std::vector<int>& ints, int channels, int bits)
{
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_CAF | (bits == 16   ? SF_FORMAT_ALAC_16
                                   : bits == 20 ? SF_FORMAT_ALAC_20
                                   : bits == 24 ? SF_FORMAT_ALAC_24
                                                : SF_FORMAT_ALAC_32);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(ints.size()) / channels;
    EXPECT_EQ(sf_writef_int(f, ints.data(), frames), frames);
    sf_close(f);
}

const std::int64_t lengths[] = {1, 4095, 4096, 4097, 3 * 4096 + 1};

// Verbatim packets built by hand, where libsndfile's decoder lost the top
// bits of a pair's second channel past 16 bits: at every depth, in one to
// eight channels, at the lengths around a packet, with the packet table
// before and after the data, the cookie in atoms and with a channel layout
// after it, the format flag left out and frames primed.
TEST(alac_reads, verbatim_packets_read_back_exactly_at_every_depth)
{
    test::temp_dir dir;
    int row = 0;
    for (const int bits : {16, 20, 24, 32})
        for (const int channels : {1, 2, 3, 6, 8})
            for (const std::int64_t frames : lengths) {
                test::alac_caf_shape shape;
                shape.bits = bits;
                shape.channels = channels;
                // Each row a layout of its own, in turn.
                const int layout = row++ % 4;
                shape.table_after_data = layout == 1 || layout == 3;
                shape.cookie_in_atoms = layout == 2;
                shape.cookie_tail = layout == 3 ? 24 : 0;
                shape.format_flag = layout != 3;
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) +
                             " channels, " + std::to_string(frames) + " frames, layout " +
                             std::to_string(layout));
                const auto ints = ints_of(content::noise, bits, channels, frames);
                const auto path = dir / "hand.caf";
                test::write_bytes(path, test::alac_caf(shape, narrowed(ints, bits)));
                EXPECT_EQ(read_back_error(path, ints, channels, bits < 32 || channels == 1), "");
            }
}

// Primed frames are left out of the decode, and a file of no packets is
// empty.
TEST(alac_reads, primed_frames_are_left_out_and_no_packets_decode_empty)
{
    test::temp_dir dir;
    test::alac_caf_shape shape;
    shape.priming = 5000;
    const auto ints = ints_of(content::noise, 24, 2, 9000);
    const auto path = dir / "primed.caf";
    test::write_bytes(path, test::alac_caf(shape, narrowed(ints, 24)));
    EXPECT_EQ(read_back_error(path, std::vector<int>(ints.begin() + 2 * 5000, ints.end()), 2, true,
                              std::vector<int>(ints.begin(), ints.begin() + 2 * 5000)),
              "");

    const auto empty = dir / "empty.caf";
    test::write_bytes(empty, test::alac_caf({}, {}));
    EXPECT_EQ(read_back_error(empty, {}, 2), "");
}

// FFmpeg's encoder and muxer (a pair's verbatim packets wherever the noise
// does not compress, the cookie in atoms, the packet table after the data
// counting the whole of the last packet) and libsndfile's encoder (at 20
// and 32 bits too, where tones compress; its packet table before the
// data): their files read back exactly.
TEST(alac_reads, other_encoders_files_read_back_exactly)
{
    test::temp_dir dir;
    // libavcodec's encoder overruns its buffer on a last packet of a frame
    // or two in three channels or more.
    const std::vector<std::int64_t> around_a_packet(std::begin(lengths), std::end(lengths));
    const std::vector<std::int64_t> longer_last_packets = {4095, 4096, 2 * 4096 + 2000};
    for (const int bits : {16, 24})
        for (const int channels : {1, 2, 5})
            for (const content what : {content::tones, content::noise})
                for (const std::int64_t frames :
                     channels < 3 ? around_a_packet : longer_last_packets) {
                    SCOPED_TRACE(std::string{"FFmpeg, "} + std::to_string(bits) + " bits, " +
                                 std::to_string(channels) + " channels, " +
                                 (what == content::tones ? "tones, " : "noise, ") +
                                 std::to_string(frames) + " frames");
                    const auto ints = ints_of(what, bits, channels, frames);
                    const auto path = dir / "ffmpeg.caf";
                    test::ffmpeg_write_alac(path, ints, channels, bits, 44100);
                    EXPECT_EQ(read_back_error(path, ints, channels), "");
                }
    // libsndfile's encoder stores wrong samples in every verbatim packet past
    // 16 bits, as in a last packet of a frame: its last packets here
    // compress.
    for (const int bits : {16, 20, 24, 32})
        for (const int channels : {1, 2, 4})
            for (const std::int64_t frames : longer_last_packets) {
                SCOPED_TRACE(std::string{"libsndfile, "} + std::to_string(bits) + " bits, " +
                             std::to_string(channels) + " channels, " + std::to_string(frames) +
                             " frames");
                const auto ints = ints_of(content::tones, bits, channels, frames);
                const auto path = dir / "sndfile.caf";
                sndfile_write(path, ints, channels, bits);
                EXPECT_EQ(read_back_error(path, ints, channels), "");
            }
}

// Every reader's fixed buffer at its size and a byte past it: a cookie of
// alac_cookie_read_size bytes and one more (the configuration in atoms, and
// alone with a channel layout after it), a packet table of
// alac_table_block_size bytes and one more with a size across the block's
// end, packets of the most frames and of the most bytes ALAC holds, and a
// cookie whose largest packet is smaller than the packets, as libavcodec's
// encoder writes it: each reads back exactly.
TEST(alac_reads, files_at_the_edges_of_the_readers_buffers_read_back_exactly)
{
    test::temp_dir dir;
    // Packets padded with zeros leave bits that libavcodec's decoder logs.
    const int log_level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    struct edge_case
    {
        const char* name;
        test::alac_caf_shape shape;
        std::int64_t frames;
    };
    std::vector<edge_case> cases;
    for (const std::size_t more : {0, 1}) {
        test::alac_caf_shape in_atoms;
        in_atoms.cookie_in_atoms = true;
        in_atoms.cookie_tail = more;
        ASSERT_EQ(12 + 12 + 24 + more, detail::alac_cookie_read_size + more);
        cases.push_back({"a cookie in atoms", in_atoms, 5000});
        test::alac_caf_shape alone;
        alone.cookie_tail = detail::alac_cookie_read_size - 24 + more;
        cases.push_back({"a cookie with a channel layout", alone, 5000});
    }
    // 16-bit mono packets of 61 frames take 126 bytes, a size of one byte in
    // the table; padded by 2, 128 bytes, a size of two.
    const std::size_t block = detail::alac_table_block_size;
    for (const bool past : {false, true}) {
        test::alac_caf_shape table;
        table.bits = 16;
        table.channels = 1;
        table.packet_frames = 61;
        table.packet_padding = 2;
        table.paddings = {0};
        // One size of a byte, then sizes of two: at a block and a byte, the
        // last of them lies across the block's end; at a block, a last
        // packet of a frame ends it.
        const std::size_t full = past ? (block + 1 - 1) / 2 : (block - 2) / 2;
        std::int64_t frames = static_cast<std::int64_t>((1 + full) * 61);
        if (!past)
            frames += 1;
        cases.push_back(
            {past ? "a packet table of a block and a byte" : "a packet table of a block", table,
             frames});
    }
    test::alac_caf_shape longest;
    longest.bits = 16;
    longest.channels = 1;
    longest.packet_frames = detail::alac_max_packet_frames;
    cases.push_back(
        {"packets of the most frames", longest, 2 * detail::alac_max_packet_frames + 7});
    test::alac_caf_shape largest;
    // A packet of 4,096 frames in a pair: 23 bits of header, 2 x 24 bits a
    // frame, 3 of the end: 24,580 bytes of the 24,591 of a verbatim element
    // a channel with a frame count.
    largest.packet_padding = 24591 - 24580;
    cases.push_back({"packets of the most bytes", largest, 4096 * 2});
    test::alac_caf_shape small_cookie;
    small_cookie.cookie_max_bytes = 100;
    cases.push_back({"packets larger than the cookie says", small_cookie, 5000});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ints = ints_of(content::noise, c.shape.bits, c.shape.channels, c.frames);
        const auto path = dir / "edge.caf";
        const std::string bytes = test::alac_caf(c.shape, narrowed(ints, c.shape.bits));
        test::write_bytes(path, bytes);
        EXPECT_EQ(read_back_error(path, ints, c.shape.channels), "");
        if (c.shape.packet_frames == 61) {
            const auto at = test::caf_chunk(bytes, "pakt") + 12 + 24;
            const std::size_t sizes = test::caf_chunk(bytes, "data") - at;
            EXPECT_EQ(sizes, c.frames % 61 == 0 ? block + 1 : block);
            if (sizes > block) // the size across the block's end takes two bytes
                EXPECT_EQ(static_cast<unsigned char>(bytes[at + block - 1]) & 0x80u, 0x80u);
        }
    }
    av_log_set_level(log_level);
}

// The decode limit holds for the frames the packet table counts, before
// anything is allocated: a file at the limit decodes, one frame past it is
// refused, mono and stereo.
TEST(alac_reads, the_decode_limit_holds_for_the_counted_frames)
{
    test::temp_dir dir;
    const auto old_limit = decode_limit();
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::int64_t frames = 3 * 4096 + 5;
        test::alac_caf_shape shape;
        shape.channels = channels;
        const auto ints = ints_of(content::noise, 24, channels, frames);
        const auto path = dir / "limit.caf";
        test::write_bytes(path, test::alac_caf(shape, narrowed(ints, 24)));
        const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * (channels == 1 ? 4 : 8);
        set_decode_limit(bytes);
        EXPECT_EQ(read_back_error(path, ints, channels), "");
        set_decode_limit(bytes - 1);
        const auto s = sources_of(path);
        for (int from = 0; from < 4; ++from) {
            SCOPED_TRACE(source_names[from]);
            const std::string name = from == 0 ? path.string() : "song";
            EXPECT_EQ(outcome(s, from, name),
                      "error while loading file '" + name +
                          "': its header claims more than the decode limit of " +
                          std::to_string(bytes - 1) + " bytes of samples");
        }
    }
    set_decode_limit(old_limit);
}

// A stereo file of three verbatim packets of 24 bits (24,580, 24,580 and
// 608 bytes), its packet table before its data or after, to spoil.
constexpr std::int64_t hostile_frames = 2 * 4096 + 100;

std::string hostile_base(bool table_after_data, const test::alac_caf_shape& changed = {})
{
    test::alac_caf_shape shape = changed;
    shape.table_after_data = table_after_data;
    return test::alac_caf(shape, narrowed(ints_of(content::noise, 24, 2, hostile_frames), 24));
}

// Where a chunk's body begins.
std::size_t body_of(const std::string& file, const char* tag)
{
    return test::caf_chunk(file, tag) + 12;
}

// Hostile files: a packet table that lies (about its packets, its frames or
// its sizes), packets larger than any ALAC packet of their frames, a cookie
// or a description that lies about channels, depth or frames, cookies,
// tables and data chunks cut short inside, chunks missing and packets that
// are not ALAC's. Each, from every source and with its table before and
// after its data, is refused with the same clear reason, reading nothing
// outside its bytes.
TEST(alac_reads, hostile_files_are_refused_with_a_clear_reason)
{
    test::temp_dir dir;
    using spoil = std::function<void(std::string&)>;
    struct hostile_case
    {
        const char* name;
        test::alac_caf_shape shape;
        spoil change;
        std::string reason;
    };
    const auto poke = [](const char* tag, std::size_t at, std::uint64_t v, int bytes) -> spoil {
        return [=](std::string& f) { test::poke_be(f, body_of(f, tag) + at, v, bytes); };
    };
    // The packet table's sizes follow its 24 bytes of counts: 24,580 is
    // 0x81 0xc0 0x04, 608 is 0x84 0x60.
    const auto sizes = [](std::initializer_list<unsigned char> b) -> spoil {
        return [=](std::string& f) {
            std::size_t at = body_of(f, "pakt") + 24;
            for (const unsigned char x : b)
                f[at++] = static_cast<char>(x);
        };
    };
    const auto renamed = [](const char* tag) -> spoil {
        return [=](std::string& f) { f.replace(test::caf_chunk(f, tag), 4, "free"); };
    };
    test::alac_caf_shape cookie_cut;
    cookie_cut.cookie_cut = 1;
    test::alac_caf_shape counts_cut;
    counts_cut.table_cut = 8 + 1; // the sizes and the last byte of its counts
    test::alac_caf_shape sizes_cut;
    sizes_cut.table_cut = 1;
    const hostile_case cases[] = {
        {"a table counting a packet more",
         {},
         poke("pakt", 0, 4, 8),
         "its packet table counts 8292 frames and 0 primed in 4 packets of 4096 frames"},
        {"a table counting a packet's frames more",
         {},
         poke("pakt", 8, hostile_frames + 4096, 8),
         "its packet table counts 12388 frames and 0 primed in 3 packets of 4096 frames"},
        {"a table counting more packets than it holds",
         {},
         poke("pakt", 0, 1000, 8),
         "its packet table counts more packets than it holds"},
        {"a table whose sizes pass its data",
         {},
         sizes({0x81, 0xc0, 0x04, 0x81, 0xc0, 0x04, 0x84, 0x61}),
         "its packet table counts more bytes than its data holds"},
        {"a packet a byte larger than ALAC's largest",
         {},
         sizes({0x81, 0xc0, 0x10}),
         "its packet 1 holds 24592 bytes, more than the 24591 of an ALAC packet of its frames"},
        {"a size of six digits",
         {},
         sizes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         "its packet table is not one"},
        {"a packet of no bytes", {}, sizes({0x80, 0x80, 0x00}), "its packet 1 holds no bytes"},
        {"a cookie of one channel",
         {},
         poke("kuki", 9, 1, 1),
         "its magic cookie does not agree with its description"},
        {"a cookie of 16 bits described as 24",
         {},
         poke("kuki", 5, 16, 1),
         "its magic cookie does not agree with its description"},
        {"a cookie of 17 bits", {}, poke("kuki", 5, 17, 1), "its magic cookie is not ALAC's"},
        {"a cookie's packets shorter than described",
         {},
         poke("kuki", 0, 4095, 4),
         "its magic cookie does not agree with its description"},
        {"packets of a frame more than the most",
         {},
         [](std::string& f) {
             test::poke_be(f, body_of(f, "kuki"), detail::alac_max_packet_frames + 1, 4);
             test::poke_be(f, body_of(f, "desc") + 20, detail::alac_max_packet_frames + 1, 4);
         },
         "its magic cookie is not ALAC's"},
        {"a description of nine channels",
         {},
         poke("desc", 24, 9, 4),
         "its description is not ALAC's"},
        {"a description at 0 Hz", {}, poke("desc", 0, 0, 8), "its description is not ALAC's"},
        {"a pair where one channel is described",
         {},
         [](std::string& f) {
             test::poke_be(f, body_of(f, "kuki") + 9, 1, 1);
             test::poke_be(f, body_of(f, "desc") + 24, 1, 4);
         },
         "its packet 1 holds 24580 bytes, more than the 12296 of an ALAC packet of its frames"},
        // An element that ALAC names but no decoder here reads.
        {"a first packet of a program configuration element",
         {},
         [](std::string& f) {
             const std::size_t at = body_of(f, "data") + 4;
             f[at] = static_cast<char>((5 << 5) | (static_cast<unsigned char>(f[at]) & 0x1fu));
         },
         ""},
        {"a cookie a byte short", cookie_cut, {}, "its magic cookie is not ALAC's"},
        {"a packet table cut inside its counts", counts_cut, {}, "its packet table is not one"},
        {"a packet table cut inside its sizes",
         sizes_cut,
         {},
         "its packet table counts more packets than it holds"},
        {"no cookie", {}, renamed("kuki"), "it holds no magic cookie"},
        {"no packet table", {}, renamed("pakt"), "it holds no packet table"},
        {"a data chunk of 3 bytes", {}, poke("data", -8, 3, 8), "its data chunk is not one"},
        {"a cookie past any file's size",
         {},
         poke("kuki", -8, std::uint64_t{1} << 63, 8),
         "a chunk's size is past any file's"},
    };
    for (const bool after : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string{c.name} + (after ? ", table after the data" : ""));
            std::string bytes = hostile_base(after, c.shape);
            if (c.change)
                c.change(bytes);
            const auto path = dir / "hostile.caf";
            test::write_bytes(path, bytes);
            const auto s = sources_of(path);
            for (int from = 0; from < 4; ++from) {
                SCOPED_TRACE(source_names[from]);
                const std::string name = from == 0 ? path.string() : "bundle:b:hostile.caf";
                EXPECT_EQ(outcome(s, from, name),
                          c.reason.empty()
                              ? "error while loading file '" + name +
                                    "': its packet 1 holds ALAC that libavcodec's decoder does "
                                    "not read"
                              : "error while reading file '" + name +
                                    "': the file is cut short or damaged: " + c.reason);
            }
        }
}

// Cut at every length through its headers, at every 1021st byte and near
// its end, a file with its table before the data and one after: each decodes
// what it holds or says it is cut short or damaged, from every source,
// never as an empty decode; cut in its data or its table, or before its
// audio, it says where it ends.
TEST(alac_reads, a_file_cut_short_anywhere_says_so)
{
    test::temp_dir dir;
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "table after the data" : "table before the data");
        const std::string whole = hostile_base(after);
        const std::size_t data = test::caf_chunk(whole, "data");
        const std::size_t data_end = data + 12 + (2 * 24580 + 608) + 4;
        // From 4 bytes on, a CAF file's magic.
        for (std::size_t size = 4; size < whole.size(); ++size) {
            if (!(size < data + 40 || size % 1021 == 0 || whole.size() - size < 40))
                continue;
            SCOPED_TRACE(size);
            const auto path = dir / "cut.caf";
            test::write_bytes(path, whole.substr(0, size));
            const auto s = sources_of(path);
            for (int from = 0; from < 4; ++from) {
                SCOPED_TRACE(source_names[from]);
                const std::string name = from == 0 ? path.string() : "bundle:b:cut.caf";
                const std::string said = outcome(s, from, name);
                const std::string lead =
                    "error while reading file '" + name + "': the file is cut short or damaged: ";
                ASSERT_THAT(said, ::testing::StartsWith(lead));
                if (size < 32)
                    continue; // no CAF file yet
                std::string where;
                if (size > data && size < data + 12)
                    where = "it ends after " + std::to_string(size) + " of the " +
                            std::to_string(data + 12) + " bytes its header counts";
                else if (size >= data + 12 && size < data_end)
                    where = "it ends after " + std::to_string(size) + " of the " +
                            std::to_string(data_end) + " bytes its header counts";
                else if (after && size == data_end)
                    where = "it holds no packet table";
                else if (!after && size == data)
                    where = "it ends after " + std::to_string(size) + " bytes, before its audio";
                if (!where.empty())
                    EXPECT_EQ(said, lead + where);
            }
        }
    }
}

// libavutil failing each of its allocations in turn, and then the
// library's own, as the file decodes: the decode gives the whole file or
// says it ran out of memory, naming the file and the bytes of its samples.
TEST(alac_reads, every_failed_allocation_fails_the_decode_or_none)
{
    const std::string bytes = hostile_base(true);
    const std::string reason = "error while loading file 'song': out of memory for its decoder, "
                               "beside the " +
                               std::to_string(hostile_frames * 8) + " bytes of its samples (" +
                               std::to_string(hostile_frames) + " frames of 2 channels)";
    for (const bool in_libavutil : {true, false}) {
        SCOPED_TRACE(in_libavutil ? "libavutil" : "operator new");
        std::size_t k = 0;
        for (; k < 200; ++k) {
            SCOPED_TRACE(k);
            std::size_t failures = 1;
            std::string said;
            std::optional<test::failing_malloc_scope> in_c;
            std::optional<test::failing_alloc_scope> in_cpp;
            const auto stop_failing = [&] {
                if (in_c || in_cpp)
                    failures = in_c ? in_c->failures() : in_cpp->failures();
                in_c.reset();
                in_cpp.reset();
            };
            try {
                if (in_libavutil)
                    in_c.emplace("libavutil", k);
                else
                    in_cpp.emplace(k);
                const std::int64_t frames = load_file_from_content(bytes, "song").frames().value;
                stop_failing();
                said = "decoded " + std::to_string(frames) + " frames";
            } catch (const std::runtime_error& e) {
                stop_failing();
                said = e.what();
                failures = 1;
            } catch (const std::bad_alloc&) {
                stop_failing();
                said = "std::bad_alloc";
            }
            if (said.rfind("decoded", 0) == 0 || said == "std::bad_alloc")
                EXPECT_EQ(said, "decoded " + std::to_string(hostile_frames) + " frames");
            else if (said.find("out of memory for its samples") == std::string::npos)
                EXPECT_EQ(said, reason);
            if (failures == 0)
                break;
        }
        EXPECT_GT(k, 0u);
        EXPECT_LT(k, 200u);
    }
}

} // namespace
} // namespace osr::audio

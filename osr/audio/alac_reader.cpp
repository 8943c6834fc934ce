/*
 * Reads ALAC audio out of a CAF file through a caller's read-at function and gives it as floats
 * for one or two channels. The constructor walks the chunks, noting where the packet table and the
 * data lie and checking description, cookie and table against each other, without decoding. The
 * first read() opens libavcodec's decoder and loads every packet's size; from then on read()
 * drains the decoded frame and calls decode_next() for another when it is empty. Primed frames are
 * dropped at the front and the count of valid frames ends the output. Input that fails a check
 * ends in a throw naming the file.
 */
#include "osr/audio/alac_reader.hpp"

#include "osr/audio/alac_file.hpp"
#include "osr/audio/audio_file_errors.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace osr::audio::detail {

namespace {

// Reads a big-endian number of at most 8 bytes: the bytes 01 02 give 1 * 256 + 2 = 258. With 8
// bytes a negative field comes out as a huge unsigned number, which the callers' range checks then
// refuse.
std::uint64_t be_field(const unsigned char* p, int bytes) noexcept
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Chunks walked past before the reader gives up.
constexpr int max_caf_chunks = 64;

// A chunk size past this is no file's; -1 runs the data to the end.
constexpr std::uint64_t max_chunk_size = std::uint64_t{1} << 62;

// n bits (at most 32) from bit `at` of p on, the highest first; the caller
// knows they are there.
std::uint32_t bits_at(const unsigned char* p, std::uint64_t at, int n) noexcept
{
    // The last byte touched, so that nothing past the field is read. Even 32 bits that start
    // inside a byte span only 5 bytes, which fit the 64-bit accumulator.
    const std::uint64_t last = (at + static_cast<std::uint64_t>(n) - 1) / 8;
    std::uint64_t v = 0;
    for (std::uint64_t i = at / 8; i <= last; ++i)
        v = (v << 8) | p[i];
    // The bits read below the field, to be shifted out. For at = 3 and n = 4 only byte 0 is read,
    // below is 8 - 7 = 1, and bits 3 to 6 remain after the mask.
    const auto below = static_cast<int>(8 * (last + 1) - (at + static_cast<std::uint64_t>(n)));
    return static_cast<std::uint32_t>((v >> below) & ((std::uint64_t{1} << n) - 1));
}

// libavcodec takes no channel pair of 32-bit samples stored verbatim (the
// samples with the pair's one more bit pass its 32), which other encoders
// write wherever a pair does not compress. A packet of verbatim elements
// that holds one is given to it as a verbatim element a channel, in the
// channels' order, into `out` (whose room it keeps to). False for a packet
// with no such pair, or with an element that is not verbatim, which
// libavcodec then reads or refuses itself.
bool split_verbatim_pairs(const unsigned char* in, std::size_t size, std::uint32_t frame_length,
                          std::vector<unsigned char>& out)
{
    // What the first pass learns of an element, so that the second can copy its samples. Nothing
    // is written until the whole packet has proved to be verbatim.
    struct element
    {
        int type;
        bool partial;
        std::uint32_t frames;
        std::uint64_t samples_at; // in bits
    };
    element elements[alac_max_channels];
    int count = 0;
    bool pair = false;
    const std::uint64_t end = std::uint64_t{size} * 8;
    std::uint64_t at = 0;
    // Has to be asked before every get(), which does not check for itself. It also keeps `at` from
    // passing `end`, where the unsigned difference would wrap.
    const auto has = [&](std::uint64_t n) { return end - at >= n; };
    const auto get = [&](int n) {
        const std::uint32_t v = bits_at(in, at, n);
        at += static_cast<std::uint64_t>(n);
        return v;
    };
    for (;;) {
        if (!has(3))
            return false;
        const auto type = static_cast<int>(get(3));
        // Type 7 ends the packet; whatever bits follow it are ignored.
        if (type == 7)
            break;
        // A single channel's element, a pair's and a low-frequency one.
        if ((type != 0 && type != 1 && type != 3) || count == alac_max_channels || !has(20))
            return false;
        get(4);
        get(12);
        // A partial element carries its own 32-bit frame count, as a last packet may; the others
        // hold the full frame length.
        const bool partial = get(1) != 0;
        get(2);
        if (get(1) == 0)
            return false; // compressed
        std::uint32_t frames = frame_length;
        if (partial) {
            if (!has(32))
                return false;
            frames = get(32);
            if (frames == 0 || frames > frame_length)
                return false;
        }
        // Samples are taken as 32 bits wide, so this may be called only for files of that depth. A
        // pair of 100 frames takes 100 * 2 * 32 = 6400 bits.
        const std::uint64_t bits = std::uint64_t{frames} * (type == 1 ? 2 : 1) * 32;
        if (!has(bits))
            return false;
        elements[count++] = {type, partial, frames, at};
        at += bits;
        pair = pair || type == 1;
    }
    // Without a pair there is nothing to rewrite, and the caller sends the packet as it was read.
    if (!pair)
        return false;
    out.clear();
    std::uint64_t acc = 0;
    int held = 0;
    // Appends the low n bits of v, highest first. Fewer than 8 bits are held between calls, so 32
    // more always fit; bits already written stay higher up in acc, and the cast to a byte drops
    // them.
    const auto put = [&](std::uint32_t v, int n) {
        acc = (acc << n) | (v & ((std::uint64_t{1} << n) - 1));
        held += n;
        while (held >= 8) {
            held -= 8;
            out.push_back(static_cast<unsigned char>(acc >> held));
        }
    };
    // Numbers the new elements from 0 across the packet, since a split pair makes two where there
    // was one.
    int tag = 0;
    for (int e = 0; e < count; ++e) {
        const element& x = elements[e];
        const int width = x.type == 1 ? 2 : 1;
        // Each channel is written as a whole element, header and then samples, before the next
        // begins. A low-frequency element keeps its type 3, and both halves of a pair become type
        // 0.
        for (int c = 0; c < width; ++c) {
            put(x.type == 3 ? 3 : 0, 3);
            put(static_cast<std::uint32_t>(tag++), 4);
            put(0, 12);
            put(x.partial ? 1 : 0, 1);
            put(0, 2);
            put(1, 1); // verbatim
            if (x.partial)
                put(x.frames, 32);
            // A pair's samples are interleaved, so channel c takes every second one. Frame 3 of
            // channel 1 is sample 3 * 2 + 1 = 7, which starts 224 bits into the samples.
            for (std::uint32_t i = 0; i < x.frames; ++i)
                put(bits_at(in, x.samples_at + (std::uint64_t{i} * width + c) * 32, 32), 32);
        }
    }
    // The end mark, then zero bits up to a whole byte. When the mark itself ends on a byte,
    // nothing is added.
    put(7, 3);
    if (held > 0)
        put(0, 8 - held);
    return true;
}

// Throws the error of a file that breaks the format, with the pieces joined after the common
// wording. Callers rely on it not returning: the code after each check assumes that the check
// held.
template <class... Pieces> [[noreturn]] void damaged(std::string_view name, const Pieces&... pieces)
{
    throw_file_error("reading", name, {cut_short_or_damaged, std::string_view{pieces}...});
}

} // namespace

// Owns the libavcodec objects. The free functions accept null, so a decoder whose setup threw
// halfway is released by the same destructor. The packet only borrows its bytes; the context owns
// its extradata.
struct alac_reader::decoder
{
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int planes[2] = {0, 0}; // of the first two channels

    ~decoder()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

// Tells a CAF file of ALAC by its first bytes alone. The description has to be the first chunk: it
// starts at 8, and its format id lies past a 12-byte chunk header and an 8-byte sample rate, at 8
// + 12 + 8 = 28. A file too short for that is not one.
bool is_caf_alac(read_at_fn read_at)
{
    unsigned char b[caf_alac_magic_size];
    return read_at(0, reinterpret_cast<char*>(b), sizeof b) == sizeof b &&
           std::memcmp(b, "caff", 4) == 0 && std::memcmp(b + 8, "desc", 4) == 0 &&
           std::memcmp(b + 28, "alac", 4) == 0;
}

// Finds the chunks and checks all that can be checked without reading the packet sizes. The audio
// is not touched, so damage inside the packets shows only in read(). Of a chunk that occurs twice,
// the first counts and later ones are stepped over.
alac_reader::alac_reader(read_at_fn read_at, std::uint64_t size, std::string_view name)
    : read_at_{read_at}, size_{size}, name_{name}
{
    const auto read_exactly = [&](std::uint64_t at, unsigned char* out, std::size_t n) {
        return read_at_(at, reinterpret_cast<char*>(out), n) == n;
    };
    bool described = false;
    bool cookie = false;
    bool table = false;
    bool data = false;
    std::uint32_t flag = 0;
    std::uint64_t at = 8;
    // Stops as soon as cookie, table and data are known, so chunks after them are not looked at.
    for (int i = 0; i < max_caf_chunks && !(cookie && table && data); ++i) {
        // The file ends exactly between two chunks. That is a cut file if the data have not come;
        // otherwise the checks below the loop name what is missing.
        if (at == size_) {
            if (!data)
                throw_cut_short(name_, {file_cut::kind::before_audio, size_, 0});
            break;
        }
        unsigned char h[12];
        if (at + sizeof h > size_ || !read_exactly(at, h, sizeof h))
            throw_cut_short(name_, {file_cut::kind::inside, size_, at + sizeof h});
        const std::uint64_t n = be_field(h + 4, 8);
        const std::uint64_t body = at + sizeof h;
        const bool is_data = std::memcmp(h, "data", 4) == 0;
        std::uint64_t end = 0;
        // A size of -1 is allowed for the data alone. The walk then ends at the end of the file,
        // so the cookie and the packet table must have come before such a chunk.
        if (is_data && n == ~std::uint64_t{0}) {
            end = size_; // written as a stream: the data run to the end
        } else {
            // Checked before the addition, so that body + n cannot wrap and slip past the test
            // against the file's size.
            if (n > max_chunk_size)
                damaged(name_, "a chunk's size is past any file's");
            end = body + n;
            if (end > size_)
                throw_cut_short(name_, {file_cut::kind::inside, size_, end});
        }
        if (std::memcmp(h, "desc", 4) == 0 && !described) {
            unsigned char d[32];
            if (end - body < sizeof d || !read_exactly(body, d, sizeof d))
                damaged(name_, "its description is not ALAC's");
            double rate = 0;
            // The rate is a big-endian double. Its bits are put in order as an integer first and
            // then copied, which keeps the conversion independent of the machine's byte order.
            const std::uint64_t rate_bits = be_field(d, 8);
            std::memcpy(&rate, &rate_bits, sizeof rate);
            flag = static_cast<std::uint32_t>(be_field(d + 12, 4));
            const std::uint64_t bytes_per_packet = be_field(d + 16, 4);
            packet_frames_ = static_cast<std::uint32_t>(be_field(d + 20, 4));
            const std::uint64_t channels = be_field(d + 24, 4);
            // A format flag of 0, as some writers leave it, says no depth.
            if (std::memcmp(d + 8, "alac", 4) != 0 || !std::isfinite(rate) || rate < 1.0 ||
                rate > INT_MAX || flag > 4 || bytes_per_packet != 0 || packet_frames_ == 0 ||
                channels < 1 || channels > alac_max_channels)
                damaged(name_, "its description is not ALAC's");
            // The range check above comes first: it refuses NaN, infinities and anything past
            // INT_MAX, so the rounded rate fits an int.
            rate_ = static_cast<int>(std::lround(rate));
            channels_ = static_cast<int>(channels);
            described = true;
        } else if (std::memcmp(h, "kuki", 4) == 0 && !cookie) {
            // Some writers put the configuration inside an 'frma' and an
            // 'alac' atom, as MPEG-4 files hold it.
            unsigned char c[alac_cookie_read_size];
            const auto got =
                static_cast<std::size_t>(std::min<std::uint64_t>(end - body, sizeof c));
            if (!read_exactly(body, c, got))
                damaged(name_, "its magic cookie is not ALAC's");
            // Each atom header is 12 bytes, so the configuration starts at 0, 12 or 24. p moves
            // only when 12 bytes remain, which keeps the unsigned got - p from wrapping.
            std::size_t p = 0;
            if (got - p >= 12 && std::memcmp(c + p + 4, "frma", 4) == 0)
                p += 12;
            if (got - p >= 12 && std::memcmp(c + p + 4, "alac", 4) == 0)
                p += 12;
            if (got - p < sizeof config_)
                damaged(name_, "its magic cookie is not ALAC's");
            std::memcpy(config_, c + p, sizeof config_);
            const std::uint64_t frame_length = be_field(config_, 4);
            bits_ = config_[5];
            const int channels = config_[9];
            if ((bits_ != 16 && bits_ != 20 && bits_ != 24 && bits_ != 32) || frame_length == 0 ||
                frame_length > alac_max_packet_frames)
                damaged(name_, "its magic cookie is not ALAC's");
            // Compares with what the description set, so that chunk has to come before the cookie.
            // A flag of 0 names no depth and agrees with any.
            if (channels != channels_ || frame_length != packet_frames_ ||
                (flag != 0 && flag != alac_format_flag(bits_)))
                damaged(name_, "its magic cookie does not agree with its description");
            cookie = true;
        } else if (std::memcmp(h, "pakt", 4) == 0 && !table) {
            unsigned char t[24];
            if (end - body < sizeof t || !read_exactly(body, t, sizeof t))
                damaged(name_, "its packet table is not one");
            // Packets, valid frames and primed frames, in that order; the last 4 of the 24 bytes
            // are not used. The packet sizes follow right after them.
            packets_ = be_field(t, 8);
            valid_frames_ = be_field(t + 8, 8);
            priming_ = be_field(t + 16, 4);
            table_at_ = body + sizeof t;
            table_bytes_ = end - table_at_;
            table = true;
        } else if (is_data && !data) {
            if (end - body < 4)
                damaged(name_, "its data chunk is not one");
            data_at_ = body + 4; // past the edit count
            data_bytes_ = end - data_at_;
            data = true;
        }
        // Goes by the chunk's stated size, however much of it was read, which also passes over
        // chunks of other types.
        at = end;
    }
    if (!data)
        damaged(name_, "its audio is not among its first 64 chunks");
    if (!cookie)
        damaged(name_, "it holds no magic cookie");
    if (!table)
        damaged(name_, "it holds no packet table");
    // Every packet takes a byte of the table at least, and of the data.
    if (packets_ > table_bytes_)
        damaged(name_, "its packet table counts more packets than it holds");
    // Together with the check above, this ties the packet count to bytes the file really has
    // before read_table() allocates by it.
    if (packets_ > data_bytes_)
        damaged(name_, "its packet table counts more bytes than its data holds");
    // The packets hold the frames counted and those primed, and no packet
    // lies wholly past them.
    std::uint64_t counted = 0;
    // The packet count must be the frames divided by the packet length, rounded up. With 10000
    // frames, none primed, and packets of 4096, 10000 / 4096 is 2 with 1808 over, so 3 packets; no
    // frames means no packets. The overflow test comes first because the rest uses the sum.
    if (__builtin_add_overflow(valid_frames_, priming_, &counted) ||
        counted > (std::uint64_t{1} << 56) ||
        packets_ != counted / packet_frames_ + (counted % packet_frames_ != 0))
        damaged(name_, "its packet table counts ", decimal{valid_frames_}, " frames and ",
                decimal{priming_}, " primed in ", decimal{packets_}, " packets of ",
                decimal{packet_frames_}, " frames");
}

// Defined here, where decoder is a complete type, as the owning pointer needs to delete it.
alac_reader::~alac_reader() = default;

// Reports a failed allocation with the frames and channels that the header counts. It must throw:
// callers go on to use what they could not allocate.
void alac_reader::out_of_memory() const
{
    throw_decoder_out_of_memory(name_,
                                header_count{valid_frames_, static_cast<std::uint64_t>(channels_)});
}

// Opens the decoder and loads the packet sizes, once, at the first read(). Opening a file merely
// to look at its header thus costs neither.
void alac_reader::start()
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    if (!codec)
        throw_file_error("loading", name_, {"no ALAC decoder is available"});
    try {
        decoder_ = std::make_unique<decoder>();
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    decoder& d = *decoder_;
    // The assignments stop at the first failure; what was allocated before it belongs to decoder_
    // and is freed with it.
    if (!(d.context = avcodec_alloc_context3(codec)) || !(d.frame = av_frame_alloc()) ||
        !(d.packet = av_packet_alloc()))
        out_of_memory();
    // libavcodec takes the configuration inside its 'alac' atom.
    constexpr int extradata_size = 12 + sizeof config_;
    auto* extradata =
        static_cast<unsigned char*>(av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata)
        out_of_memory();
    // Handed to the context at once, so that it is freed with it if a later step throws.
    d.context->extradata = extradata;
    d.context->extradata_size = extradata_size;
    // The low byte of the atom's big-endian size; the bytes above it are already zero. The total
    // must stay below 256 to fit.
    extradata[3] = static_cast<unsigned char>(extradata_size);
    std::memcpy(extradata + 4, "alac", 4);
    std::memcpy(extradata + 12, config_, sizeof config_);
    if (const int r = avcodec_open2(d.context, codec, nullptr); r == AVERROR(ENOMEM))
        out_of_memory();
    else if (r < 0)
        damaged(name_, "its magic cookie is not ALAC's");
    // read() reinterprets the planes by bits_ alone, so the decoder's sample format and channel
    // count must match it before any frame is used.
    const AVSampleFormat format = bits_ == 16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S32P;
    if (d.context->sample_fmt != format || d.context->ch_layout.nb_channels != channels_)
        damaged(name_, "its magic cookie is not ALAC's");
    // The decoder may order its planes otherwise than the file orders its channels. Only the first
    // two are looked up, as read() gives no more.
    for (int k = 0; k < std::min(channels_, 2); ++k)
        if ((d.planes[k] = alac_plane(d.context->ch_layout, channels_, k)) < 0)
            damaged(name_, "its magic cookie is not ALAC's");
    read_table();
    to_skip_ = priming_;
    to_give_ = valid_frames_;
}

// Unpacks the size of every packet and checks each one, so that decode_next() can trust the sizes
// and find a packet's place by adding them up.
void alac_reader::read_table()
{
    try {
        packet_sizes_.resize(static_cast<std::size_t>(packets_));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::length_error&) {
        out_of_memory();
    }
    // No packet is larger than one of a verbatim element a channel. The
    // cookie's largest packet is no bound: libavcodec's encoder counts its
    // packets there without the frame count a last one carries.
    const std::uint64_t bound = alac_largest_packet(channels_, bits_, packet_frames_);
    // The sizes, seven bits to a byte and the highest first, read a block
    // at a time.
    unsigned char block[alac_table_block_size];
    std::uint64_t at = table_at_;
    const std::uint64_t end = table_at_ + table_bytes_;
    std::size_t held = 0;
    std::size_t next = 0;
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    for (std::uint64_t k = 0; k < packets_; ++k) {
        std::uint64_t v = 0;
        for (int digits = 0;; ++digits) {
            // Refills when the block is used up, even in the middle of a number: v and digits live
            // outside the block, so a size may straddle two of them.
            if (next == held) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, end - at));
                if (n == 0)
                    damaged(name_, "its packet table counts more packets than it holds");
                held = read_at_(at, reinterpret_cast<char*>(block), n);
                if (held < n)
                    damaged(name_, "its packet table ends past the end of the file");
                at += n;
                next = 0;
            }
            // The high bit of a byte says that another follows. The bytes 81 48 (hex) give 1 * 128
            // + 72 = 200. A sixth byte is refused before it is added to v.
            const unsigned char b = block[next++];
            // Five digits hold 32 bits.
            if (digits == 5)
                damaged(name_, "its packet table is not one");
            v = (v << 7) | (b & 0x7fu);
            if ((b & 0x80u) == 0)
                break;
        }
        if (v == 0)
            damaged(name_, "its packet ", decimal{k + 1}, " holds no bytes");
        if (v > bound)
            damaged(name_, "its packet ", decimal{k + 1}, " holds ", decimal{v},
                    " bytes, more than the ", decimal{bound}, " of an ALAC packet of its frames");
        total += v;
        // Checked at every packet, so each packet's bytes lie inside the data chunk and the sum
        // stops long before it could overflow.
        if (total > data_bytes_)
            damaged(name_, "its packet table counts more bytes than its data holds");
        largest = std::max(largest, v);
        packet_sizes_[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(v);
    }
    // One buffer of the largest size serves all packets, so decode_next() never has to grow
    // packet_.
    try {
        packet_.resize(static_cast<std::size_t>(largest));
        // A packet's pairs split take the room of a verbatim packet at most.
        if (bits_ == 32)
            split_.reserve(static_cast<std::size_t>(bound));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
}

// Decodes one packet into the shared frame and sets at_ and held_ to the part of it to give. False
// at the end of the packets or of the valid frames. True may still leave held_ at 0, when the
// whole packet was priming, so the caller has to ask again.
bool alac_reader::decode_next()
{
    if (next_packet_ == packets_ || to_give_ == 0)
        return false;
    decoder& d = *decoder_;
    const std::uint32_t size = packet_sizes_[static_cast<std::size_t>(next_packet_)];
    if (read_at_(data_at_ + next_offset_, reinterpret_cast<char*>(packet_.data()), size) != size)
        damaged(name_, "its packet ", decimal{next_packet_ + 1}, " ends past the end of the file");
    // Advanced before decoding, so the messages below name the packet, counted from 1, without
    // adding one.
    ++next_packet_;
    next_offset_ += size;
    // A packet that libavcodec copies, with the padding its reader needs.
    const bool split =
        bits_ == 32 && split_verbatim_pairs(packet_.data(), size, packet_frames_, split_);
    d.packet->data = split ? split_.data() : packet_.data();
    d.packet->size = static_cast<int>(split ? split_.size() : size);
    int r = avcodec_send_packet(d.context, d.packet);
    if (r >= 0)
        r = avcodec_receive_frame(d.context, d.frame);
    // The bytes belong to packet_ or split_, so the packet keeps no pointer to them past this
    // call.
    d.packet->data = nullptr;
    d.packet->size = 0;
    if (r == AVERROR(ENOMEM))
        out_of_memory();
    // ALAC that libavcodec does not implement (an element it does not know,
    // a verbatim pair of 32 bits after a compressed element): no packaged
    // decoder reads it exactly.
    if (r == AVERROR_PATCHWELCOME)
        throw_file_error("loading", name_,
                         {"its packet ", decimal{next_packet_},
                          " holds ALAC that libavcodec's decoder does not read"});
    if (r < 0 || d.frame->nb_samples <= 0 || d.frame->format != d.context->sample_fmt)
        damaged(name_, "its packet ", decimal{next_packet_}, " does not decode");
    at_ = 0;
    held_ = static_cast<std::size_t>(d.frame->nb_samples);
    // Drops primed frames, over several packets if need be. With 5000 primed and packets of 4096,
    // the first packet is dropped whole, and the second starts at frame 904 with 3192 left.
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(held_, to_skip_));
    at_ += skipped;
    held_ -= skipped;
    to_skip_ -= skipped;
    // Cuts what the last packet holds past the valid frames. to_give_ itself goes down only in
    // read(), as frames are handed out.
    held_ = static_cast<std::size_t>(std::min<std::uint64_t>(held_, to_give_));
    return true;
}

// Fills up to n frames and returns how many; fewer than n means that the audio has ended. With
// `right` null only the first channel is written. In a file of one channel, planes[1] stays 0, so
// `right` gets plane 0.
std::size_t alac_reader::read(float* left, float* right, std::size_t n)
{
    if (!started_) {
        // Set before the call, so start() runs at most once, even if it throws.
        started_ = true;
        start();
    }
    std::size_t done = 0;
    while (done < n) {
        if (held_ == 0) {
            if (!decode_next())
                break;
            continue;
        }
        const std::size_t k = std::min(n - done, held_);
        const AVFrame& frame = *decoder_->frame;
        for (int c = 0; c < (right ? 2 : 1); ++c) {
            float* out = (c == 0 ? left : right) + done;
            const std::uint8_t* plane = frame.extended_data[decoder_->planes[c]];
            // Scales full range to -1 up to 1: the 16-bit sample 16384 gives 0.5 and -32768 gives
            // -1. Other depths fill 32-bit samples from the top, hence the other factor. A float
            // holds 24 bits exactly; a full 32-bit sample is rounded, so 2147483647 gives 1.
            if (bits_ == 16) {
                const auto* in = reinterpret_cast<const std::int16_t*>(plane) + at_;
                for (std::size_t i = 0; i < k; ++i)
                    out[i] = static_cast<float>(in[i]) * 0x1p-15f;
            } else {
                const auto* in = reinterpret_cast<const std::int32_t*>(plane) + at_;
                for (std::size_t i = 0; i < k; ++i)
                    out[i] = static_cast<float>(in[i]) * 0x1p-31f;
            }
        }
        done += k;
        at_ += k;
        held_ -= k;
        to_give_ -= k;
    }
    // to_give_ still at its start means that no frame was ever handed out, so this is not a normal
    // end but a table whose frames the packets do not hold. A file of no valid frames simply gives
    // 0.
    if (done == 0 && n > 0 && to_give_ == valid_frames_ && valid_frames_ > 0)
        damaged(name_, "its packets hold none of the ", decimal{valid_frames_},
                " frames its packet table counts");
    return done;
}

} // namespace osr::audio::detail

#include "osr/audio/alac_file.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// libsndfile's own ALAC encoder overruns its packet table as the file
// closes (a packet of 16 KiB or more) and stores wrong samples at 20 bits
// and more where a block does not compress; libavcodec's encoder writes
// every packet exactly. Its CAF muxer leaves the depth's format flag out of
// the description, which readers then decode wrongly, so the few chunks of
// the container are written here.

namespace osr::audio::detail {

namespace {

// The channels of an ALAC file by the order of its elements, for each
// channel count: a file keeps our channels in that order, as libsndfile
// reads them, while libavcodec takes its planes in its own order.
const std::array<std::array<AVChannel, alac_max_channels>, alac_max_channels> element_channels{{
    {AV_CHAN_FRONT_CENTER},
    {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_CENTER},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_LEFT,
     AV_CHAN_BACK_RIGHT},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_LEFT,
     AV_CHAN_BACK_RIGHT, AV_CHAN_LOW_FREQUENCY},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_LEFT,
     AV_CHAN_BACK_RIGHT, AV_CHAN_BACK_CENTER, AV_CHAN_LOW_FREQUENCY},
    {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT_OF_CENTER, AV_CHAN_FRONT_RIGHT_OF_CENTER,
     AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_LEFT, AV_CHAN_BACK_RIGHT,
     AV_CHAN_LOW_FREQUENCY},
}};

// Big-endian fields, as CAF stores them.
template <std::size_t N> struct field_bytes
{
    std::array<unsigned char, N> b{};
    std::size_t n = 0;
    void u(std::uint64_t v, int bytes) noexcept
    {
        for (int i = bytes - 1; i >= 0; --i)
            b[n++] = static_cast<unsigned char>(v >> (8 * i));
    }
    void tag(const char* t) noexcept
    {
        for (int i = 0; i < 4; ++i)
            b[n++] = static_cast<unsigned char>(t[i]);
    }
};

std::uint64_t big_endian(const unsigned char* b) noexcept
{
    return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) |
           b[3];
}

std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

struct alac_file::codec
{
    AVCodecContext* context = nullptr;
    // For a last packet shorter than the rest: stored verbatim. libavcodec
    // sizes a short packet's buffer too small for what its compression may
    // write (a packet of a frame or two in three or more channels aborts
    // the process); its verbatim packets fit.
    AVCodecContext* verbatim = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;

    ~codec()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&verbatim);
        avcodec_free_context(&context);
    }
};

namespace {

// An encoder of ALAC for these samples, at libavcodec's default compression
// or with none.
int open_encoder(AVCodecContext*& ctx, const AVCodec* encoder, int sample_rate, int channels,
                 int bits, bool verbatim)
{
    if (!(ctx = avcodec_alloc_context3(encoder)))
        return AVERROR(ENOMEM);
    ctx->sample_rate = sample_rate;
    ctx->time_base = AVRational{1, sample_rate};
    ctx->sample_fmt = bits == 16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S32P;
    ctx->bits_per_raw_sample = bits;
    if (verbatim)
        ctx->compression_level = 0;
    for (const AVChannelLayout* l = encoder->ch_layouts; l && l->nb_channels > 0; ++l)
        if (l->nb_channels == channels) {
            av_channel_layout_copy(&ctx->ch_layout, l);
            break;
        }
    if (ctx->ch_layout.nb_channels != channels)
        return AVERROR(EINVAL);
    return avcodec_open2(ctx, encoder, nullptr);
}

} // namespace

std::uint32_t alac_format_flag(int bits) noexcept
{
    return bits == 16 ? 1 : bits == 20 ? 2 : bits == 24 ? 3 : 4;
}

std::uint64_t alac_largest_packet(int channels, int bits, std::uint64_t frames) noexcept
{
    // Each element's header is 23 bits, 55 with a frame count; the end's
    // tag is 3.
    return (static_cast<std::uint64_t>(channels) *
                (55 + static_cast<std::uint64_t>(bits) * frames) +
            3 + 7) /
           8;
}

int alac_plane(const AVChannelLayout& layout, int channels, int k) noexcept
{
    if (channels < 1 || channels > alac_max_channels || k < 0 || k >= channels)
        return -1;
    return av_channel_layout_index_from_channel(
        &layout,
        element_channels[static_cast<std::size_t>(channels - 1)][static_cast<std::size_t>(k)]);
}

bool is_written_alac_depth(int bits) noexcept
{
    return bits == 16 || bits == 24;
}

alac_file::alac_file(const SF_VIRTUAL_IO& io, void* user, int channels, int bits) noexcept
    : io_{io}, user_{user}, channels_{channels}, bits_{bits}
{
}

alac_file::~alac_file() = default;

void alac_file::fail(std::string why) noexcept
{
    failed_ = true;
    if (error_.empty())
        error_ = std::move(why);
}

bool alac_file::put(const void* bytes, std::size_t n) noexcept
{
    if (failed_)
        return false;
    const auto want = static_cast<sf_count_t>(n);
    if (n > 0 && io_.write(bytes, want, user_) != want) {
        fail("incomplete write");
        return false;
    }
    return true;
}

std::unique_ptr<alac_file> alac_file::open(const SF_VIRTUAL_IO& io, void* user, int sample_rate,
                                           int channels, int bits, std::string& error) noexcept
{
    try {
        if (!is_written_alac_depth(bits) || channels < 1 || channels > alac_max_channels ||
            sample_rate <= 0) {
            error = "cannot write ALAC with these settings";
            return nullptr;
        }
        std::unique_ptr<alac_file> f{new alac_file(io, user, channels, bits)};
        f->codec_ = std::make_unique<codec>();
        codec& c = *f->codec_;
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_ALAC);
        if (!encoder || !(c.frame = av_frame_alloc()) || !(c.packet = av_packet_alloc())) {
            error = "the ALAC encoder is not available";
            return nullptr;
        }
        for (const bool verbatim : {false, true})
            if (const int r = open_encoder(verbatim ? c.verbatim : c.context, encoder,
                                           sample_rate, channels, bits, verbatim);
                r < 0) {
                error = r == AVERROR(EINVAL)
                            ? "cannot write ALAC with " + std::to_string(channels) + " channels"
                            : "cannot open the ALAC encoder: " + av_text(r);
                return nullptr;
            }
        const AVCodecContext& ctx = *c.context;
        // The cookie is 'alac' atom of 12 bytes and the 24 of the decoder's
        // configuration, which is what CAF keeps.
        if (ctx.frame_size != alac_packet_frames || ctx.extradata_size < 36 ||
            std::memcmp(ctx.extradata + 4, "alac", 4) != 0) {
            error = "the ALAC encoder's configuration is not the one expected";
            return nullptr;
        }
        for (int k = 0; k < channels; ++k) {
            const int plane = alac_plane(ctx.ch_layout, channels, k);
            if (plane < 0) {
                error = "cannot write ALAC with " + std::to_string(channels) + " channels";
                return nullptr;
            }
            f->plane_of_.push_back(plane);
        }
        c.frame->format = ctx.sample_fmt;
        c.frame->nb_samples = ctx.frame_size;
        c.frame->sample_rate = sample_rate;
        if (av_channel_layout_copy(&c.frame->ch_layout, &ctx.ch_layout) < 0 ||
            av_frame_get_buffer(c.frame, 0) < 0) {
            error = "out of memory for the ALAC encoder";
            return nullptr;
        }

        field_bytes<8 + 12 + 32 + 12 + 24 + 12 + 4> h;
        h.tag("caff");
        h.u(1, 2); // version
        h.u(0, 2); // flags
        h.tag("desc");
        h.u(32, 8);
        double rate = sample_rate;
        std::uint64_t rate_bits;
        std::memcpy(&rate_bits, &rate, sizeof rate);
        h.u(rate_bits, 8);
        h.tag("alac");
        h.u(alac_format_flag(bits), 4);
        h.u(0, 4); // bytes per packet: they vary
        h.u(static_cast<std::uint64_t>(ctx.frame_size), 4);
        h.u(static_cast<std::uint64_t>(channels), 4);
        h.u(0, 4); // bits per channel: compressed
        h.tag("kuki");
        h.u(24, 8);
        const std::size_t cookie_at = h.n;
        for (int i = 12; i < 36; ++i)
            h.b[h.n++] = ctx.extradata[i];
        // Its largest packet: a verbatim element a channel is a few bytes
        // longer than libavcodec's verbatim packet, which it counts.
        const std::uint64_t largest = alac_largest_packet(channels, bits, alac_packet_frames);
        unsigned char* max_bytes = h.b.data() + cookie_at + 12;
        if (largest > big_endian(max_bytes))
            for (int i = 0; i < 4; ++i)
                max_bytes[i] = static_cast<unsigned char>(largest >> (8 * (3 - i)));
        h.tag("data");
        const std::size_t size_at = h.n;
        h.u(~std::uint64_t{0}, 8); // completed as the file closes
        h.u(0, 4);                 // edit count
        const sf_count_t start = io.tell(user);
        if (start < 0 || !f->put(h.b.data(), h.n)) {
            error = "incomplete write";
            return nullptr;
        }
        f->data_size_at_ = start + static_cast<sf_count_t>(size_at);
        return f;
    } catch (...) {
        error = "out of memory for the ALAC encoder";
        return nullptr;
    }
}

bool alac_file::encode_packet(bool flush) noexcept
{
    codec& c = *codec_;
    if (pending_ > 0) {
        // Only the last packet is short.
        AVCodecContext* encoder = pending_ < alac_packet_frames ? c.verbatim : c.context;
        c.frame->nb_samples = pending_;
        c.frame->pts = static_cast<std::int64_t>(packet_sizes_.size()) * alac_packet_frames;
        const int r = avcodec_send_frame(encoder, c.frame);
        pending_ = 0;
        if (r < 0) {
            fail("the ALAC encoder failed: " + av_text(r));
            return false;
        }
        if (!drain(encoder, c.frame))
            return false;
    }
    if (flush) {
        for (AVCodecContext* encoder : {c.context, c.verbatim}) {
            avcodec_send_frame(encoder, nullptr);
            if (!drain(encoder, nullptr))
                return false;
        }
        return true;
    }
    // The encoder may still hold the frame's buffers; the next packet is
    // filled into buffers of its own.
    if (av_frame_make_writable(c.frame) < 0) {
        fail("out of memory for the ALAC encoder");
        return false;
    }
    return true;
}

bool alac_file::drain(AVCodecContext* encoder, const AVFrame* sent) noexcept
{
    codec& c = *codec_;
    for (;;) {
        const int r = avcodec_receive_packet(encoder, c.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return true;
        if (r < 0) {
            fail("the ALAC encoder failed: " + av_text(r));
            return false;
        }
        const unsigned char* data = c.packet->data;
        std::size_t size = static_cast<std::size_t>(c.packet->size);
        // The escape flag of the packet's first element: libavcodec stores a
        // whole packet verbatim or none of it.
        const bool verbatim = size >= 3 && (data[2] & 0x02) != 0;
        if (sent && verbatim && bits_ > 16 && channels_ > 1) {
            try {
                one_element_a_channel(*sent);
            } catch (...) {
                fail("out of memory for the ALAC encoder");
                av_packet_unref(c.packet);
                return false;
            }
            data = elements_.data();
            size = elements_.size();
        }
        const bool written = put(data, size);
        try {
            packet_sizes_.push_back(static_cast<std::uint32_t>(size));
        } catch (...) {
            fail("out of memory for the packet table");
        }
        data_bytes_ += size;
        av_packet_unref(c.packet);
        if (!written || failed_)
            return false;
    }
}

// libsndfile reads the second channel of a verbatim channel pair wrongly
// past 16 bits (its top bits are lost), which libavcodec writes for every
// packet that does not compress: such a packet is stored as one verbatim
// single-channel element per channel instead, in the channels' order, which
// libsndfile and FFmpeg read alike.
void alac_file::one_element_a_channel(const AVFrame& frame)
{
    elements_.clear();
    std::uint64_t acc = 0; // bits not yet stored, the latest lowest
    int held = 0;
    const auto bits = [&](std::uint32_t v, int n) {
        acc = (acc << n) | (v & ((std::uint64_t{1} << n) - 1));
        held += n;
        while (held >= 8) {
            held -= 8;
            elements_.push_back(static_cast<unsigned char>(acc >> held));
        }
    };
    const int n = frame.nb_samples;
    const bool partial = n != alac_packet_frames;
    for (int k = 0; k < channels_; ++k) {
        bits(0, 3);                              // a single channel's element
        bits(static_cast<std::uint32_t>(k), 4);  // its instance
        bits(0, 12);
        bits(partial ? 1 : 0, 1);                // the frame count follows
        bits(0, 2);                              // no bytes shifted out
        bits(1, 1);                              // verbatim
        if (partial)
            bits(static_cast<std::uint32_t>(n), 32);
        const auto* plane = reinterpret_cast<const std::int32_t*>(
            frame.data[plane_of_[static_cast<std::size_t>(k)]]);
        for (int i = 0; i < n; ++i)
            bits(static_cast<std::uint32_t>(plane[i] >> (32 - bits_)), bits_);
    }
    bits(7, 3); // the end
    if (held > 0)
        bits(0, 8 - held);
}

sf_count_t alac_file::write(const int* interleaved, sf_count_t frames) noexcept
{
    if (failed_ || closed_ || frames <= 0)
        return 0;
    AVFrame& frame = *codec_->frame;
    sf_count_t done = 0;
    while (done < frames) {
        const auto n = std::min<sf_count_t>(frames - done, alac_packet_frames - pending_);
        const int* in = interleaved + done * channels_;
        for (int k = 0; k < channels_; ++k) {
            unsigned char* plane = frame.data[plane_of_[static_cast<std::size_t>(k)]];
            if (bits_ == 16) {
                auto* out = reinterpret_cast<std::int16_t*>(plane) + pending_;
                for (sf_count_t i = 0; i < n; ++i)
                    out[i] = static_cast<std::int16_t>(in[i * channels_ + k] >> 16);
            } else {
                auto* out = reinterpret_cast<std::int32_t*>(plane) + pending_;
                for (sf_count_t i = 0; i < n; ++i)
                    out[i] = in[i * channels_ + k];
            }
        }
        pending_ += static_cast<int>(n);
        frames_ += static_cast<std::uint64_t>(n);
        done += n;
        if (pending_ == alac_packet_frames && !encode_packet(false))
            return done;
    }
    return done;
}

int alac_file::close() noexcept
{
    if (closed_)
        return failed_ ? -1 : 0;
    closed_ = true;
    if (!failed_)
        encode_packet(true);
    if (failed_)
        return -1;

    // The packet table: its counts, then each packet's size in bytes, seven
    // bits to a byte, the highest first.
    std::vector<unsigned char> table;
    try {
        const std::uint64_t packets = packet_sizes_.size();
        const std::uint64_t remainder = packets * alac_packet_frames - frames_;
        field_bytes<36> h;
        h.tag("pakt");
        h.u(0, 8); // its size, below
        h.u(packets, 8);
        h.u(frames_, 8);
        h.u(0, 4); // priming frames
        h.u(remainder, 4);
        table.assign(h.b.begin(), h.b.begin() + static_cast<std::ptrdiff_t>(h.n));
        for (const std::uint32_t size : packet_sizes_) {
            int shift = 28;
            while (shift > 0 && (size >> shift) == 0)
                shift -= 7;
            for (; shift > 0; shift -= 7)
                table.push_back(static_cast<unsigned char>(0x80 | ((size >> shift) & 0x7f)));
            table.push_back(static_cast<unsigned char>(size & 0x7f));
        }
    } catch (...) {
        fail("out of memory for the packet table");
        return -1;
    }
    const std::uint64_t table_size = table.size() - 12;
    for (int i = 0; i < 8; ++i)
        table[static_cast<std::size_t>(4 + i)] = static_cast<unsigned char>(table_size >> (8 * (7 - i)));
    if (!put(table.data(), table.size()))
        return -1;

    field_bytes<8> size;
    size.u(4 + data_bytes_, 8);
    if (io_.seek(data_size_at_, SEEK_SET, user_) != data_size_at_) {
        fail("incomplete write");
        return -1;
    }
    if (!put(size.b.data(), size.n))
        return -1;
    io_.seek(0, SEEK_END, user_);
    return 0;
}

} // namespace osr::audio::detail

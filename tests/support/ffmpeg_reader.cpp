/*
 * Decodes an audio file into interleaved samples through FFmpeg, and encodes such samples as ALAC
 * in a CAF file. Both directions have the same shape: set up a codec, feed it one packet or frame
 * at a time, empty it after each, then feed it null to flush what it still holds and empty it once
 * more. Both use alac_elements to go between the file's channel order and that of FFmpeg's layout.
 * FFmpeg's objects are held by unique_ptr, so the exceptions thrown on errors release them.
 */
#include "tests/support/ffmpeg_reader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace osr::test {

namespace {

// av_strerror writes a generic text for a code it does not know, so the result is usable whatever
// the code.
std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// ALAC's elements for each channel count, as its own channel layouts name
// them: FFmpeg's decoder hands them over in its order of those channels.
const std::array<std::vector<AVChannel>, 8> alac_elements{{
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

// FFmpeg's closing functions take a pointer to the pointer, to null it; here that is the deleter's
// own copy.
struct format_closer
{
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct codec_closer
{
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_closer
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_closer
{
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// For a context being written. avformat_free_context does not close the output file, so that is
// done first; pb is still null if the failure came before avio_open.
struct output_closer
{
    void operator()(AVFormatContext* f) const
    {
        if (f->pb)
            avio_closep(&f->pb);
        avformat_free_context(f);
    }
};

} // namespace

// Sets up demuxer and decoder, works out the channel mapping once, then appends the samples of
// each decoded frame to the result.
ffmpeg_audio ffmpeg_read(const std::filesystem::path& path)
{
    // Always throws, so the code after a call to it can rely on the step having worked.
    const auto fail = [&](const std::string& what, int code) {
        throw std::runtime_error("FFmpeg cannot read " + path.string() + ": " + what + ": " +
                                 av_text(code));
    };
    AVFormatContext* opened = nullptr;
    if (const int r = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); r < 0)
        fail("open", r);
    // Ownership starts only here: avformat_open_input frees the context itself when it fails.
    std::unique_ptr<AVFormatContext, format_closer> format{opened};
    if (const int r = avformat_find_stream_info(format.get(), nullptr); r < 0)
        fail("stream information", r);
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        fail("no audio stream", index);
    // The parameters belong to the format context, which therefore has to outlive their use below.
    const AVCodecParameters* par = format->streams[index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder)
        fail("no decoder", AVERROR_DECODER_NOT_FOUND);
    std::unique_ptr<AVCodecContext, codec_closer> codec{avcodec_alloc_context3(decoder)};
    avcodec_parameters_to_context(codec.get(), par);
    if (const int r = avcodec_open2(codec.get(), decoder, nullptr); r < 0)
        fail("decoder", r);
    std::unique_ptr<AVFrame, frame_closer> frame{av_frame_alloc()};
    std::unique_ptr<AVPacket, packet_closer> packet{av_packet_alloc()};

    ffmpeg_audio out;
    out.sample_rate = codec->sample_rate;
    out.channels = codec->ch_layout.nb_channels;
    // Output channel k of the file is the decoder's channel source[k].
    std::vector<int> source(static_cast<std::size_t>(out.channels));
    // The order is kept as it is unless the codec is ALAC with 3 to 8 channels. One or two
    // channels have the same order both ways, and the table ends at 8.
    for (int k = 0; k < out.channels; ++k)
        source[static_cast<std::size_t>(k)] = k;
    // Looks up where each element's channel sits in the decoder's layout. For three channels the
    // elements are centre, left, right; in a layout of left, right, centre that gives a source of
    // 2, 0, 1.
    if (par->codec_id == AV_CODEC_ID_ALAC && out.channels > 2 && out.channels <= 8)
        for (int k = 0; k < out.channels; ++k)
            source[static_cast<std::size_t>(k)] = av_channel_layout_index_from_channel(
                &codec->ch_layout, alac_elements[static_cast<std::size_t>(out.channels - 1)]
                                                [static_cast<std::size_t>(k)]);

    // Empties the decoder, since one packet may yield several frames or none. EAGAIN means that it
    // wants another packet, EOF that the flush is done.
    const auto take = [&] {
        for (;;) {
            const int r = avcodec_receive_frame(codec.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0)
                fail("decode", r);
            const auto fmt = static_cast<AVSampleFormat>(frame->format);
            const bool planar = av_sample_fmt_is_planar(fmt);
            const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int k = 0; k < out.channels; ++k) {
                    const int c = source[static_cast<std::size_t>(k)];
                    // Planar formats hold each channel in a plane of its own, packed ones
                    // interleave them in plane 0. For frame 3 of channel 1 in stereo, that is
                    // index 3 of plane 1 or index 3 * 2 + 1 = 7 of plane 0.
                    const int plane = planar ? c : 0;
                    const int at = planar ? i : i * out.channels + c;
                    // extended_data reaches every plane, while data has room for eight only.
                    const std::uint8_t* d = frame->extended_data[plane];
                    switch (packed) {
                    case AV_SAMPLE_FMT_S16:
                        // Moves the sample to the top 16 bits: 1 becomes 65536 and -1 becomes
                        // -65536. The shift is done unsigned because shifting a negative int left
                        // is not defined in every C++ standard.
                        out.ints.push_back(
                            static_cast<int>(static_cast<std::uint32_t>(
                                                 reinterpret_cast<const std::int16_t*>(d)[at])
                                             << 16));
                        break;
                    case AV_SAMPLE_FMT_S32:
                        // Samples narrower than 32 bits already sit in the top bits of this
                        // format, so nothing is shifted.
                        out.ints.push_back(reinterpret_cast<const std::int32_t*>(d)[at]);
                        break;
                    case AV_SAMPLE_FMT_FLT:
                        out.floats.push_back(reinterpret_cast<const float*>(d)[at]);
                        break;
                    case AV_SAMPLE_FMT_DBL:
                        out.floats.push_back(
                            static_cast<float>(reinterpret_cast<const double*>(d)[at]));
                        break;
                    // Other sample formats are refused rather than converted, so a result holds no
                    // samples scaled in another way.
                    default:
                        throw std::runtime_error("FFmpeg decodes " + path.string() + " as " +
                                                 av_get_sample_fmt_name(fmt));
                    }
                }
            av_frame_unref(frame.get());
        }
    };
    // The demuxer hands over packets of all streams. Each has to be released before the next read,
    // whether it was decoded or passed over.
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            const int r = avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
            if (r < 0)
                fail("decode", r);
            // Emptying the decoder after each packet keeps it ready to accept the next one.
            take();
        } else {
            av_packet_unref(packet.get());
        }
    }
    // A null packet tells the decoder that the input has ended, so that it gives up frames it has
    // held back.
    avcodec_send_packet(codec.get(), nullptr);
    take();
    return out;
}

// The order of the steps matters: the codec is opened before its parameters are copied to the
// stream, the file is opened before the header is written, and the trailer follows the last
// packet.
void ffmpeg_write_alac(const std::filesystem::path& path, const std::vector<int>& ints,
                       int channels, int bits, int sample_rate)
{
    const auto check = [&](int r, const char* what) {
        if (r < 0)
            throw std::runtime_error("FFmpeg cannot write " + path.string() + ": " + what + ": " +
                                     av_text(r));
    };
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (!encoder)
        check(AVERROR_ENCODER_NOT_FOUND, "encoder");
    std::unique_ptr<AVCodecContext, codec_closer> codec{avcodec_alloc_context3(encoder)};
    codec->sample_rate = sample_rate;
    // One tick is one sample frame, so a frame's pts below is simply its position in the input.
    codec->time_base = AVRational{1, sample_rate};
    // Both are planar. Samples of 24 bits travel in the top bits of 32.
    codec->sample_fmt = bits == 16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S32P;
    codec->bits_per_raw_sample = bits;
    // Takes the encoder's own layout for this channel count. The list ends with an entry of zero
    // channels; without a match the codec's layout stays empty and the check below throws.
    for (const AVChannelLayout* l = encoder->ch_layouts; l && l->nb_channels > 0; ++l)
        if (l->nb_channels == channels) {
            av_channel_layout_copy(&codec->ch_layout, l);
            break;
        }
    if (codec->ch_layout.nb_channels != channels)
        check(AVERROR(EINVAL), "channel layout");
    AVFormatContext* made = nullptr;
    // Naming the muxer makes the file CAF whatever the extension of the path.
    check(avformat_alloc_output_context2(&made, nullptr, "caf", path.c_str()), "muxer");
    std::unique_ptr<AVFormatContext, output_closer> format{made};
    // Such a container keeps the codec's header apart from the packets. The encoder has to know
    // this before it is opened.
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(codec.get(), encoder, nullptr), "encoder");
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    if (!stream)
        check(AVERROR(ENOMEM), "stream");
    // Copied after the encoder is opened, because opening it fills in the codec header that the
    // stream has to carry.
    check(avcodec_parameters_from_context(stream->codecpar, codec.get()), "parameters");
    // Only a request: writing the header may settle on another time base, which is why drain
    // rescales the timestamps.
    stream->time_base = codec->time_base;
    check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    check(avformat_write_header(format.get(), nullptr), "header");

    // Plane of each of the file's channels, in the encoder's layout.
    std::vector<int> plane(static_cast<std::size_t>(channels));
    // The same lookup as in ffmpeg_read, here telling which plane takes channel k of the input.
    for (int k = 0; k < channels; ++k)
        plane[static_cast<std::size_t>(k)] =
            channels <= 2
                ? k
                : av_channel_layout_index_from_channel(
                      &codec->ch_layout, alac_elements[static_cast<std::size_t>(channels - 1)]
                                                      [static_cast<std::size_t>(k)]);
    std::unique_ptr<AVFrame, frame_closer> frame{av_frame_alloc()};
    std::unique_ptr<AVPacket, packet_closer> packet{av_packet_alloc()};
    // Writes out the packets that are ready. av_interleaved_write_frame takes over the packet's
    // data and leaves it blank, so it can be used again without an unref.
    const auto drain = [&] {
        for (;;) {
            const int r = avcodec_receive_packet(codec.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            check(r, "encode");
            packet->stream_index = stream->index;
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            check(av_interleaved_write_frame(format.get(), packet.get()), "write");
        }
    };
    // Samples left over after the last whole frame are dropped by the division.
    const long frames = static_cast<long>(ints.size()) / channels;
    for (long at = 0; at < frames; at += codec->frame_size) {
        // The encoder chose frame_size when it was opened. With 4096, an input of 10000 frames
        // goes in as 4096, 4096 and 1808.
        const int n = static_cast<int>(std::min<long>(codec->frame_size, frames - at));
        // Set again in each round because av_frame_unref resets the frame; av_frame_get_buffer
        // needs format, sample count and layout to size the planes.
        frame->format = codec->sample_fmt;
        frame->nb_samples = n;
        frame->sample_rate = sample_rate;
        check(av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout), "layout");
        check(av_frame_get_buffer(frame.get(), 0), "frame");
        for (int k = 0; k < channels; ++k) {
            std::uint8_t* out = frame->data[plane[static_cast<std::size_t>(k)]];
            for (int i = 0; i < n; ++i) {
                const int v = ints[static_cast<std::size_t>((at + i) * channels + k)];
                // Undoes the reader's shift: 65536 becomes 1 again, and the low 16 bits are lost.
                if (bits == 16)
                    reinterpret_cast<std::int16_t*>(out)[i] = static_cast<std::int16_t>(v >> 16);
                else
                    reinterpret_cast<std::int32_t*>(out)[i] = v;
            }
        }
        frame->pts = at;
        check(avcodec_send_frame(codec.get(), frame.get()), "encode");
        av_frame_unref(frame.get());
        drain();
    }
    // A null frame ends the input; the packets that the encoder still holds come out in the drain
    // that follows.
    check(avcodec_send_frame(codec.get(), nullptr), "flush");
    drain();
    check(av_write_trailer(format.get()), "trailer");
}

} // namespace osr::test

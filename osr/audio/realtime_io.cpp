/*
 * Plays the engine's output through a PortAudio stream, with optional input. Starting a stream
 * settles the devices, channel counts and sample rate in that order, opens the stream, passes the
 * values obtained to the prepare function and then starts the stream. From then on PortAudio's own
 * thread calls back for each block, and the callback hands the channel pointers to the process
 * function. Handles keep a reference into the realtime_io that made them, and that object also
 * initialises and terminates PortAudio, so it must outlive them.
 */
#include "osr/audio/realtime_io.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "osr/audio/portaudio_api.hpp"
#include "osr/util/log.hpp"

namespace osr::audio {

namespace detail {

PaHostApiTypeId portaudio_api::host_api_type()
{
    if (!host_api_type_) {
        const PaHostApiInfo* info = default_host_api_info();
        // With no default host API the type is stored as paInDevelopment, so the question is still
        // asked once and the ALSA limit in max_channels does not apply.
        host_api_type_ = info ? info->type : paInDevelopment;
        util::logger()->info("using sound api: {}", info && info->name ? info->name : "");
    }
    return *host_api_type_;
}

namespace {

class system_api final : public portaudio_api
{
public:
    PaError initialize() override { return Pa_Initialize(); }
    PaError terminate() override { return Pa_Terminate(); }
    PaDeviceIndex device_count() override { return Pa_GetDeviceCount(); }
    const PaDeviceInfo* device_info(PaDeviceIndex i) override { return Pa_GetDeviceInfo(i); }
    PaDeviceIndex default_output_device() override { return Pa_GetDefaultOutputDevice(); }
    PaDeviceIndex default_input_device() override { return Pa_GetDefaultInputDevice(); }
    const PaHostApiInfo* default_host_api_info() override
    {
        auto api = Pa_GetDefaultHostApi();
        // A negative index is a PortAudio error code, turned into null here so that it is not used
        // for a lookup.
        return api < 0 ? nullptr : Pa_GetHostApiInfo(api);
    }
    PaError is_format_supported(const PaStreamParameters* in, const PaStreamParameters* out,
                                double rate) override
    {
        return Pa_IsFormatSupported(in, out, rate);
    }
    PaError open_stream(PaStream** stream, const PaStreamParameters* in,
                        const PaStreamParameters* out, double rate, unsigned long frames,
                        PaStreamFlags flags, PaStreamCallback* callback, void* user) override
    {
        return Pa_OpenStream(stream, in, out, rate, frames, flags, callback, user);
    }
    PaError start_stream(PaStream* s) override { return Pa_StartStream(s); }
    PaError stop_stream(PaStream* s) override { return Pa_StopStream(s); }
    PaError close_stream(PaStream* s) override { return Pa_CloseStream(s); }
    PaError is_stream_active(PaStream* s) override { return Pa_IsStreamActive(s); }
    const PaStreamInfo* stream_info(PaStream* s) override { return Pa_GetStreamInfo(s); }
    const char* error_text(PaError e) override { return Pa_GetErrorText(e); }
};

} // namespace

// Created on the first call and shared by all callers, so the host API type it stores stays the
// same for the rest of the program.
portaudio_api& system_portaudio()
{
    static system_api api;
    return api;
}

} // namespace detail

namespace {

// Built before any stream: the audio thread reports with them without
// allocating.
const std::string input_underflow{"Input underflow detected"};
const std::string input_overflow{"Input overflow detected"};
const std::string output_underflow{"Output underflow detected"};
const std::string output_overflow{"Output overflow detected"};

// Sent when every candidate rate is refused with an input in the request; without an input, the
// same failure is put down to the output device with invalid_output.
const char* const no_common_rate =
    "The selected input/output audio devices don't support a common sample rate.\n"
    "Audio will be disabled. Please choose another audio device combination.";
const char* const invalid_output =
    "Invalid audio output device. Please choose another device for audio output.";

// ALSA's "default" and "sysdefault" report many channels but are stereo.
int max_channels(detail::portaudio_api& api, const PaDeviceInfo& info, bool output)
{
    int n = output ? info.maxOutputChannels : info.maxInputChannels;
    std::string_view name = info.name ? info.name : "";
    // A "default" device reporting 32 channels comes back as 2, and a mono one stays at 1. On
    // other host APIs these names have no special meaning.
    if (api.host_api_type() == paALSA && (name == "default" || name == "sysdefault"))
        n = std::min(n, 2);
    return n;
}

// The first device with channels in that direction and exactly that name.
PaDeviceIndex find_device(detail::portaudio_api& api, PaDeviceIndex count, const std::string& name,
                          bool output)
{
    // When two devices share a name, the lower index wins. The stream setup answers paNoDevice by
    // falling back to the default device, so a name saved for an unplugged device still leads to
    // sound.
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = api.device_info(i);
        if (!info || !info->name)
            continue;
        int channels = output ? info->maxOutputChannels : info->maxInputChannels;
        if (channels >= 1 && name == info->name)
            return i;
    }
    return paNoDevice;
}

// Lists the devices that have channels in the wanted direction. A negative count is an error code
// and gives an empty result.
audio_devices query_devices(detail::portaudio_api& api, bool output)
{
    PaDeviceIndex count = api.device_count();
    if (count < 0) {
        util::logger()->error("failed to get device count");
        return {};
    }
    PaDeviceIndex def = output ? api.default_output_device() : api.default_input_device();
    persist::array<int> rates(candidate_sample_rates.begin(), candidate_sample_rates.end());
    std::vector<audio_device> devices;
    audio_devices result;
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = api.device_info(i);
        if (!info)
            continue;
        int channels = output ? info->maxOutputChannels : info->maxInputChannels;
        if (channels <= 0)
            continue;
        // The index counts listed devices, not PortAudio ids: if device 0 has inputs only and the
        // default output is device 2, after device 1, the default index is 1. It must be taken
        // before the push_back below. If the default is not listed, the field keeps its initial
        // value.
        if (i == def)
            result.default_index = static_cast<std::int32_t>(devices.size());
        std::string name = info->name ? info->name : "";
        // Every device gets the full list of candidate rates, untested; whether a rate works is
        // found out when a stream is started.
        devices.push_back({name, rates});
        const char* mark = i == def ? "[default]" : "";
        if (output)
            util::logger()->info("device id {} '{}' {} {}", i, name, channels, mark);
        else
            util::logger()->info("input device id {} '{}' {} {}", i, name, channels, mark);
    }
    result.devices = persist::array<audio_device>(devices.begin(), devices.end());
    return result;
}

} // namespace

// Holds the API by reference only, so an instance passed to the constructor must outlive the
// realtime_io.
struct realtime_io::impl
{
    detail::portaudio_api& api;
};

// stream_ is null whenever no stream is open, and running() and close() rely on that. The audio
// thread reaches process_, error_, out_ and in_ through the address given to PortAudio, so these
// must stay in place until the stream is closed.
class realtime_io::handle_impl final : public io_interface::handle_impl
{
public:
    handle_impl(impl& pa, settings s, prepare_fn prepare, process_fn process, error_fn error);
    ~handle_impl() override { close(); }

    // PortAudio answers 1 for active, 0 for inactive and a negative code on error, so comparing
    // with 1 counts an error as not running.
    bool running() const override { return stream_ && pa_.api.is_stream_active(stream_) == 1; }

    void close() override
    {
        auto& api = pa_.api;
        if (stream_) {
            // Stopping lets the buffers already queued play out; closing an active stream directly
            // would discard them.
            if (api.is_stream_active(stream_) == 1) {
                util::logger()->info("audio stream full stop");
                api.stop_stream(stream_);
            }
            api.close_stream(stream_);
            stream_ = nullptr;
        }
        // Acts as a flag so that the stop is logged once, even when the destructor calls close()
        // again. It is also set when the constructor returned early without a stream.
        if (instance_) {
            instance_ = nullptr;
            util::logger()->info("stopped audio engine");
        }
    }

    // The device sets the pace and callback() runs the blocks, so a caller may not step them.
    void step(frames_t) override { throw std::runtime_error{"can not step realtime_io"}; }

private:
    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void* user);

    impl& pa_;
    impl* instance_;
    prepare_fn prepare_;
    process_fn process_;
    error_fn error_;
    // Both vectors are sized before the stream starts, so the callback only overwrites their
    // entries and does not allocate.
    std::vector<float*> out_;
    std::vector<float*> in_;
    PaStream* stream_ = nullptr;
};

// Having no output device throws, so the caller gets no handle. A refused format, open or start
// goes to error_ instead and leaves a handle whose stream_ is null. prepare_ is reached only after
// a successful open.
realtime_io::handle_impl::handle_impl(impl& pa, settings s, prepare_fn prepare, process_fn process,
                                      error_fn error)
    : pa_{pa}, instance_{&pa}, prepare_{std::move(prepare)}, process_{std::move(process)},
      error_{std::move(error)}
{
    // A block size of 0 would let PortAudio choose any size per callback.
    check_stream_settings(s);
    auto& api = pa_.api;
    PaDeviceIndex count = api.device_count();
    if (count < 0) {
        util::logger()->error("failed to get device count");
        throw std::runtime_error{"no output devices"};
    }

    PaDeviceIndex out_device = find_device(api, count, s.device, true);
    if (out_device == paNoDevice)
        out_device = api.default_output_device();
    // The default device can itself be paNoDevice, which is negative, so the index is tested
    // before it is looked up.
    const PaDeviceInfo* out_info = out_device < 0 ? nullptr : api.device_info(out_device);
    if (!out_info)
        throw std::runtime_error{"no output devices"};
    PaStreamParameters out{};
    out.device = out_device;
    // Asking for 8 channels on a stereo device opens 2; prepare_ learns of the reduction through
    // the reported settings.
    out.channelCount = std::min(s.channels, max_channels(api, *out_info, true));
    // Non-interleaved makes PortAudio pass an array with one float pointer per channel, which is
    // what the casts in callback() depend on.
    out.sampleFormat = paFloat32 | paNonInterleaved;
    out.suggestedLatency = out_info->defaultLowOutputLatency;

    PaStreamParameters in{};
    // Stays null unless a usable input is found, and null means an output-only stream. Input
    // trouble up to this choice therefore does not stop the output from starting.
    const PaDeviceInfo* in_info = nullptr;
    if (s.in_channels >= 1) {
        PaDeviceIndex in_count = api.device_count();
        PaDeviceIndex in_device = paNoDevice;
        if (in_count < 0) {
            util::logger()->error("failed to get device count");
        } else {
            in_device = find_device(api, in_count, s.input_device, false);
            if (in_device != paNoDevice) {
                util::logger()->info("found input device: {}", s.input_device);
            } else {
                util::logger()->info("didn't find input device: {}, using default", s.input_device);
                in_device = api.default_input_device();
            }
        }
        in_info = in_device < 0 ? nullptr : api.device_info(in_device);
        if (in_info) {
            in.device = in_device;
            in.channelCount = std::min(s.in_channels, max_channels(api, *in_info, false));
            in.sampleFormat = paFloat32 | paNonInterleaved;
            in.suggestedLatency = in_info->defaultLowInputLatency;
            if (in.channelCount < 1)
                in_info = nullptr; // a default input without inputs: open none
        }
    }
    const PaStreamParameters* in_params = in_info ? &in : nullptr;

    // The requested rate is tried first. If it is refused, each candidate is tested with input and
    // output together, since one stream runs both at the same rate.
    int rate = s.sample_rate;
    if (api.is_format_supported(in_params, &out, rate) != paFormatIsSupported) {
        std::vector<int> accepted;
        for (int r : candidate_sample_rates)
            if (api.is_format_supported(in_params, &out, r) == paFormatIsSupported)
                accepted.push_back(r);
        if (accepted.empty()) {
            error_(error_type::config, in_params ? no_common_rate : invalid_output);
            return;
        }
        // Takes the closest accepted rate below the request, or the lowest accepted one if none is
        // below. With 44100 and 96000 accepted, a request for 88200 gives 44100, and so does one
        // for 22050. lower_bound needs the candidate rates in ascending order.
        if (std::find(accepted.begin(), accepted.end(), s.sample_rate) != accepted.end())
            rate = s.sample_rate;
        else if (auto below = std::lower_bound(accepted.begin(), accepted.end(), s.sample_rate);
                 below != accepted.begin())
            rate = *std::prev(below);
        else
            rate = accepted.front();
    }
    if (rate != s.sample_rate)
        error_(error_type::config,
               fmt::format("Sample rate {} not supported by your audio hardware, using {} "
                           "instead. You can choose a different sample rate in the settings.",
                           s.sample_rate, rate));

    util::logger()->info("starting audio engine with settings: {}", to_json(s));
    // The callback receives this object's address, which stays valid because the destructor closes
    // the stream.
    PaError opened =
        api.open_stream(&stream_, in_params, &out, rate,
                        static_cast<unsigned long>(std::max<std::int64_t>(0, s.buffer_size)),
                        paNoFlag, &handle_impl::callback, this);
    if (opened != paNoError) {
        stream_ = nullptr;
        std::string text = api.error_text(opened);
        util::logger()->error("audio engine start: {}", text);
        error_(error_type::system, text);
        return;
    }

    // Starts from the request and overwrites what the devices decided, so the engine prepares for
    // the stream it really has.
    settings reported = s;
    reported.device = out_info->name ? out_info->name : "";
    reported.channels = out.channelCount;
    if (in_params) {
        reported.input_device = in_info->name ? in_info->name : "";
        reported.in_channels = in.channelCount;
    } else {
        reported.input_device.clear();
        reported.in_channels = 0;
    }
    const PaStreamInfo* info = api.stream_info(stream_);
    reported.sample_rate = info ? static_cast<int>(info->sampleRate) : rate;
    // Converts seconds to frames: an input latency of 0.01 s at 48000 gives 480. PortAudio reports
    // 0 for a stream without input.
    reported.system_latency = info ? std::llround(reported.sample_rate * info->inputLatency) : 0;
    out_.assign(static_cast<std::size_t>(std::max(0, reported.channels)), nullptr);
    in_.assign(static_cast<std::size_t>(std::max(0, reported.in_channels)), nullptr);

    // Must come before start_stream, because the first callback can arrive as soon as the stream
    // starts.
    prepare_(reported);
    // A stream that fails to start is reported and closed, and no "clear"
    // follows to hide the report.
    if (PaError started = api.start_stream(stream_); started != paNoError) {
        std::string text = api.error_text(started);
        util::logger()->error("audio engine start: {}", text);
        api.close_stream(stream_);
        stream_ = nullptr;
        error_(error_type::system, text);
        return;
    }
    util::logger()->info("started audio engine with settings: {}", to_json(reported));
    // A clear after a rate substitution would wipe out the message about it sent above, so it is
    // sent only when the requested rate was used.
    if (rate == s.sample_rate)
        error_(error_type::clear, "");
}

// Runs on PortAudio's thread. It copies the channel pointers, not the samples, so process_ writes
// straight into the device's buffers.
int realtime_io::handle_impl::callback(const void* input, void* output, unsigned long frames,
                                       const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags,
                                       void* user)
{
    auto& h = *static_cast<handle_impl*>(user);
    auto* outs = static_cast<float* const*>(output);
    for (std::size_t c = 0; c < h.out_.size(); ++c)
        h.out_[c] = outs ? outs[c] : nullptr;
    auto* ins = static_cast<const float* const*>(input);
    // The cast is needed because process_fn takes input and output as the same pointer type; the
    // input samples are still PortAudio's and are not for writing.
    for (std::size_t c = 0; c < h.in_.size(); ++c)
        h.in_[c] = ins ? const_cast<float*>(ins[c]) : nullptr;
    h.process_(static_cast<std::int64_t>(frames), h.out_.data(),
               h.in_.empty() || !ins ? nullptr : h.in_.data());
    // The flags are separate bits, so one block can report several problems. They are sent after
    // process_, so the block is rendered first.
    if (flags & paInputUnderflow)
        h.error_(error_type::system, input_underflow);
    if (flags & paInputOverflow)
        h.error_(error_type::system, input_overflow);
    if (flags & paOutputUnderflow)
        h.error_(error_type::system, output_underflow);
    if (flags & paOutputOverflow)
        h.error_(error_type::system, output_overflow);
    // Keeps the callbacks coming; the stream is ended from outside, through close().
    return paContinue;
}

realtime_io::realtime_io() : realtime_io{detail::system_portaudio()}
{
}

realtime_io::realtime_io(detail::portaudio_api& api) : impl_{std::make_unique<impl>(impl{api})}
{
    // Throwing from here means the destructor does not run, so a failed initialisation is not
    // followed by terminate, as PortAudio requires.
    if (api.initialize() != paNoError)
        throw std::runtime_error{"failed to initialize PortAudio"};
}

realtime_io::~realtime_io()
{
    // Balances the initialize of the constructor. PortAudio counts these calls, so another live
    // realtime_io keeps the library up.
    impl_->api.terminate();
}

std::unique_ptr<io_interface::handle_impl> realtime_io::start(settings s, prepare_fn prepare,
                                                              process_fn process, error_fn error)
{
    // Opening and starting happen inside this call, on the caller's thread. A returned handle does
    // not prove that sound is playing: after a failure told through error, running() is false.
    return std::make_unique<handle_impl>(*impl_, std::move(s), std::move(prepare),
                                         std::move(process), std::move(error));
}

// PortAudio must already be initialised, as it is while a default-constructed realtime_io exists;
// otherwise the device count is an error and the list comes back empty.
audio_devices realtime_io::query_output_devices()
{
    return query_devices(detail::system_portaudio(), true);
}

audio_devices realtime_io::query_input_devices()
{
    return query_devices(detail::system_portaudio(), false);
}

audio_devices realtime_io::query_output_devices(detail::portaudio_api& api)
{
    return query_devices(api, true);
}

audio_devices realtime_io::query_input_devices(detail::portaudio_api& api)
{
    return query_devices(api, false);
}

} // namespace osr::audio

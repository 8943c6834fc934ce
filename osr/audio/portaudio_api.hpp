#pragma once

// The PortAudio calls of the real-time back-end, behind an interface so that
// device negotiation can run against tables of devices that do not exist.

#include <optional>

#include <portaudio.h>

namespace osr::audio::detail {

class portaudio_api
{
public:
    virtual ~portaudio_api() = default;

    virtual PaError initialize() = 0;
    virtual PaError terminate() = 0;
    virtual PaDeviceIndex device_count() = 0;
    virtual const PaDeviceInfo* device_info(PaDeviceIndex i) = 0;
    virtual PaDeviceIndex default_output_device() = 0;
    virtual PaDeviceIndex default_input_device() = 0;
    // Of the default host API.
    virtual const PaHostApiInfo* default_host_api_info() = 0;
    virtual PaError is_format_supported(const PaStreamParameters* in, const PaStreamParameters* out,
                                        double rate) = 0;
    virtual PaError open_stream(PaStream** stream, const PaStreamParameters* in,
                                const PaStreamParameters* out, double rate, unsigned long frames,
                                PaStreamFlags flags, PaStreamCallback* callback, void* user) = 0;
    virtual PaError start_stream(PaStream* s) = 0;
    virtual PaError stop_stream(PaStream* s) = 0;
    virtual PaError close_stream(PaStream* s) = 0;
    virtual PaError is_stream_active(PaStream* s) = 0;
    virtual const PaStreamInfo* stream_info(PaStream* s) = 0;
    virtual const char* error_text(PaError e) = 0;

    // The default host API's type, asked once (and logged) per instance.
    PaHostApiTypeId host_api_type();

private:
    std::optional<PaHostApiTypeId> host_api_type_;
};

// The library's PortAudio.
portaudio_api& system_portaudio();

} // namespace osr::audio::detail

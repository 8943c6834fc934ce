#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "osr/audio/io_interface.hpp"
#include "osr/persist/array.hpp"

namespace osr::audio {

namespace detail {
class portaudio_api;
}

struct audio_device
{
    std::string name;
    persist::array<int> sample_rates;

    friend bool operator==(const audio_device&, const audio_device&) = default;
};

struct audio_devices
{
    persist::array<audio_device> devices;
    std::int32_t default_index = 0; // of the system default; 0 when it is not listed
};

// What every listed device offers, and where a fall-back rate is chosen.
inline constexpr std::array<int, 9> candidate_sample_rates{16000, 22050, 24000, 32000, 44100,
                                                           48000, 88200, 96000, 192000};

// Plays through the computer's audio devices with PortAudio: one full-duplex
// or output-only stream of non-interleaved floats, whose callback runs on
// PortAudio's audio thread. Problems the user can fix (devices that do not fit
// together, an unsupported rate) are reported with texts meant for the user.
class realtime_io final : public io_interface
{
public:
    struct impl;
    class handle_impl;

    // Throws std::runtime_error "failed to initialize PortAudio".
    realtime_io();
    explicit realtime_io(detail::portaudio_api& api);
    ~realtime_io() override;
    realtime_io(const realtime_io&) = delete;
    realtime_io& operator=(const realtime_io&) = delete;

    // Returns a handle also when no stream could be opened (reported through
    // `error`); throws "no output devices" when there is no output at all.
    std::unique_ptr<io_interface::handle_impl> start(settings s, prepare_fn prepare,
                                                     process_fn process, error_fn error) override;
    bool is_realtime() const override { return true; }

    // Need PortAudio initialised, that is a realtime_io alive.
    static audio_devices query_output_devices();
    static audio_devices query_input_devices();
    static audio_devices query_output_devices(detail::portaudio_api& api);
    static audio_devices query_input_devices(detail::portaudio_api& api);

private:
    std::unique_ptr<impl> impl_;
};

} // namespace osr::audio

#pragma once

// Back-ends that render faster than real time into an encoded sound file.
// Neither has a thread: every block is rendered inside handle_impl::step on
// the caller's thread. The format comes from the extension of the settings'
// `device` and their `bit_depth`. They have no input: the settings they
// report carry no input device and 0 input channels.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "osr/audio/io_interface.hpp"

namespace osr::audio {

// Writes to the file at the path `device`.
class offline_io final : public io_interface
{
public:
    class handle_impl;

    // Throws std::runtime_error "error while opening file '<path>': <reason>",
    // and the format lookup's errors.
    std::unique_ptr<io_interface::handle_impl> start(settings s, prepare_fn prepare,
                                                     process_fn process, error_fn error) override;
    bool is_realtime() const override { return false; }
};

// Writes the encoded bytes to a sink; `device` only names the format.
class virtual_io final : public io_interface
{
public:
    // Stores count bytes at byte position offset of the output and returns
    // how many it stored. libsndfile seeks back to complete headers, so the
    // sink must honour the offset rather than append.
    using sink_fn = std::function<std::size_t(const unsigned char* data, std::size_t count,
                                              std::size_t offset)>;

    class handle_impl;

    explicit virtual_io(sink_fn sink) : sink_{std::move(sink)} {}

    // A sink into a string, zero-filling any gap before the offset.
    static sink_fn memory_sink(std::string& out);

    // Throws std::runtime_error "error while opening file '<device>': ..." or
    // "error setting compression level '<device>': ...", and the format
    // lookup's errors.
    std::unique_ptr<io_interface::handle_impl> start(settings s, prepare_fn prepare,
                                                     process_fn process, error_fn error) override;
    bool is_realtime() const override { return false; }

private:
    sink_fn sink_;
};

} // namespace osr::audio

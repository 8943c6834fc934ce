#pragma once

#include <functional>
#include <memory>
#include <string>

#include "osr/audio/frames.hpp"
#include "osr/audio/settings.hpp"
#include "osr/util/function_ref.hpp"

namespace osr::audio {

// A device back-end. The engine relies on this contract:
// - `prepare` is called at most once per start, with the settings actually
//   used, before the first `process`, on the thread that called start; a
//   back-end that opened nothing does not call it;
// - `process(frames, out, in)` gets `channels` output pointers and
//   `in_channels` input pointers (or null), frames never above buffer_size;
// - `error` comes from the starting thread (while opening) or from the thread
//   that calls `process`;
// - a back-end that is not real-time runs `run_realtime` where it runs
//   `process`, on the thread that steps it.
class io_interface
{
public:
    using prepare_fn = std::function<void(settings)>;
    using process_fn = std::function<void(frames_t, float** out, float** in)>;
    using error_fn = std::function<void(error_type, const std::string&)>;

    // An open stream; destroying it ends the stream.
    class handle_impl
    {
    public:
        virtual ~handle_impl() = default;
        virtual bool running() const = 0;
        virtual void close() = 0;
        virtual void step(frames_t frames) = 0;
        // Runs `f`, work of the real-time side that the engine does between
        // two steps of a back-end that is not real-time (what the user side
        // sent, taken before the next block), as the back-end runs a block.
        virtual void run_realtime(util::function_ref<void()> f) { f(); }
    };

    virtual ~io_interface() = default;
    virtual std::unique_ptr<handle_impl> start(settings s, prepare_fn prepare, process_fn process,
                                               error_fn error) = 0;
    // True when `process` comes from a thread of the back-end at the device's
    // pace; false when it runs inside handle_impl::step on the caller's thread.
    virtual bool is_realtime() const = 0;
};

} // namespace osr::audio

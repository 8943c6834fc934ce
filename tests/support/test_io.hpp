#pragma once

// Back-ends for testing the engine without a sound card. Every callback they
// drive runs inside a realtime_scope.
//
// scripted_io: the test drives it with engine::step (or the handle's step),
//   and each chunk of at most buffer_size frames is one callback on the
//   test's thread.
// paced_io: real-time; a thread of its own calls back once per buffer period,
//   so the engine runs its worker thread as it does over a device.
//
// Their bodies are in test_io.cpp, compiled once for every test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osr/audio/io_interface.hpp"
#include "tests/support/realtime_scope.hpp"

namespace osr::test {

// Per-channel sample storage with the pointer array a callback takes.
struct channel_block
{
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;

    void resize(int channels, std::int64_t frames)
    {
        data.assign(
            static_cast<std::size_t>(std::max(0, channels)),
            std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(0, frames))));
        ptrs.clear();
        for (auto& d : data)
            ptrs.push_back(d.data());
    }
    float** get() { return ptrs.empty() ? nullptr : ptrs.data(); }
};

class scripted_io final : public audio::io_interface
{
public:
    class handle final : public handle_impl
    {
    public:
        handle(scripted_io& io, audio::settings s, prepare_fn prepare, process_fn process,
               error_fn error);
        ~handle() override;

        bool running() const override { return open_; }
        void close() override { ++closes; }

        void step(audio::frames_t frames) override;
        void run_realtime(util::function_ref<void()> f) override;

        // One callback of n frames, as the device thread would make it.
        void run_callback(std::int64_t n);

        // Reports through the error callback from the calling thread.
        void report(audio::error_type type, const std::string& text) { error_(type, text); }

        const audio::settings& opened() const { return settings_; }

        // The output of every callback so far, per channel.
        std::vector<std::vector<float>> recorded;
        // The input signal of channel c at frame i; none: silence.
        std::function<float(int c, std::int64_t i)> input;
        // Frames per callback when not 0 (default: buffer_size).
        std::int64_t chunk = 0;
        int callbacks = 0;
        int closes = 0;

    private:
        scripted_io& io_;
        audio::settings settings_;
        process_fn process_;
        error_fn error_;
        channel_block out_, in_;
        std::int64_t fed_ = 0;
        bool open_ = false;
    };

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn error) override;
    bool is_realtime() const override { return realtime; }

    // Claims to be real-time, so that the engine runs its worker thread,
    // while the test still drives every callback.
    bool realtime = false;
    // What the next start does: opening (or not), the settings it reports,
    // errors it raises while opening.
    bool open = true;
    bool throw_on_start = false;
    std::function<audio::settings(audio::settings)> report;
    std::function<void(const error_fn&)> during_open;

    int starts = 0;
    std::vector<audio::settings> started_with;
    handle* last = nullptr;
};

// Runs the callbacks of another back-end inside a realtime_scope.
class realtime_checked_io final : public audio::io_interface
{
public:
    explicit realtime_checked_io(audio::io_interface& inner) : inner_{inner} {}

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn error) override;
    bool is_realtime() const override { return inner_.is_realtime(); }

private:
    audio::io_interface& inner_;
};

class paced_io final : public audio::io_interface
{
public:
    class handle final : public handle_impl
    {
    public:
        handle(paced_io& io, audio::settings s, prepare_fn prepare, process_fn process,
               error_fn error);
        ~handle() override;

        bool running() const override { return thread_.joinable(); }
        void close() override;
        void step(audio::frames_t) override { throw std::runtime_error{"can not step paced_io"}; }

        int callbacks() const { return callbacks_.load(); }
        std::thread::id thread_id() const { return thread_.get_id(); }
        // Channel 0 of the first record_frames frames played; read after close.
        const std::vector<float>& recorded() const { return record_; }

    private:
        void run();

        paced_io& io_;
        audio::settings settings_;
        process_fn process_;
        error_fn error_;
        channel_block out_, in_;
        std::function<float(int c, std::int64_t i)> input_;
        std::int64_t fed_ = 0;
        std::vector<float> record_;
        std::atomic<bool> stop_{false};
        std::atomic<int> callbacks_{0};
        std::thread thread_;
    };

    std::unique_ptr<handle_impl> start(audio::settings s, prepare_fn prepare, process_fn process,
                                       error_fn error) override;
    bool is_realtime() const override { return true; }

    bool open = true;
    std::int64_t record_frames = 0;
    // The input signal of channel c at frame i, for the streams started
    // after it is set; none: silence.
    std::function<float(int c, std::int64_t i)> input;
    // Each callback also reports block_error, as a device reports underruns.
    bool report_each_block = false;
    std::string block_error = "Output underflow detected";
    handle* last = nullptr;
};

} // namespace osr::test

/*
 * Plays the part of an audio device for code that supplies prepare, process and error callbacks.
 * start builds a handle whose constructor sizes the buffers and calls prepare before the first
 * block; each block then goes from the optional input function through in_, process_ and out_ into
 * a recording. One back-end runs blocks when stepped, one runs them on its own timed thread, and
 * one wraps another back-end to add the real-time check. The stepped and timed handles refer back
 * to their back-end, which must outlive them.
 */
#include "tests/support/test_io.hpp"

#include <stdexcept>
#include <utility>

namespace osr::test {

scripted_io::handle::handle(scripted_io& io, audio::settings s, prepare_fn prepare,
                            process_fn process, error_fn error)
    : io_{io}, settings_{std::move(s)}, process_{std::move(process)}, error_{std::move(error)}
{
    // Set first, so that code called from during_open or prepare can already reach the handle
    // through last.
    io_.last = this;
    if (io_.during_open)
        io_.during_open(error_);
    // A device that does not open still yields a handle, but prepare is not called, running()
    // stays false and step does nothing.
    if (!io_.open)
        return;
    open_ = true;
    // The device may grant other settings than those asked for: with 512 frames requested and 256
    // reported, the buffers, prepare and step all use 256, while started_with keeps the 512.
    audio::settings reported = io_.report ? io_.report(settings_) : settings_;
    settings_ = reported;
    out_.resize(reported.channels, reported.buffer_size);
    in_.resize(reported.in_channels, reported.buffer_size);
    recorded.assign(static_cast<std::size_t>(std::max(0, reported.channels)), {});
    prepare(reported);
}

scripted_io::handle::~handle()
{
    // A later start may have put a newer handle in last, which must stay.
    if (io_.last == this)
        io_.last = nullptr;
}

void scripted_io::handle::step(audio::frames_t frames)
{
    if (!open_)
        return;
    auto left = frames.value;
    while (left > 0) {
        // With a buffer_size of 256 and no chunk set, 1000 frames become callbacks of 256, 256,
        // 256 and 232. A chunk must not exceed buffer_size, the length of the buffers.
        auto n = std::min<std::int64_t>(left, chunk ? chunk : settings_.buffer_size);
        run_callback(n);
        left -= n;
    }
}

void scripted_io::handle::run_realtime(util::function_ref<void()> f)
{
    realtime_scope rt;
    f();
}

void scripted_io::handle::run_callback(std::int64_t n)
{
    // Input is generated before the real-time scope opens, so the test's function may allocate.
    // The index continues from fed_, which makes the signal run on across callbacks.
    if (input)
        for (std::size_t c = 0; c < in_.data.size(); ++c)
            for (std::int64_t i = 0; i < n; ++i)
                in_.data[c][static_cast<std::size_t>(i)] = input(static_cast<int>(c), fed_ + i);
    {
        realtime_scope rt;
        process_(n, out_.get(), in_.get());
    }
    fed_ += n;
    ++callbacks;
    // Appending can allocate, so it waits until the real-time scope has closed.
    for (std::size_t c = 0; c < out_.data.size(); ++c)
        recorded[c].insert(recorded[c].end(), out_.data[c].begin(), out_.data[c].begin() + n);
}

std::unique_ptr<audio::io_interface::handle_impl>
scripted_io::start(audio::settings s, prepare_fn prepare, process_fn process, error_fn error)
{
    // Counted and stored before the throw, so a test also sees the starts that failed.
    ++starts;
    started_with.push_back(s);
    if (throw_on_start)
        throw std::runtime_error{"scripted start failure"};
    return std::make_unique<handle>(*this, std::move(s), std::move(prepare), std::move(process),
                                    std::move(error));
}

namespace {

// The inner back-end's handle, with the real-time work between its blocks
// checked as its blocks are.
class checked_handle final : public audio::io_interface::handle_impl
{
public:
    explicit checked_handle(std::unique_ptr<handle_impl> inner) : inner_{std::move(inner)} {}

    bool running() const override { return inner_->running(); }
    void close() override { inner_->close(); }
    // Needs no scope here, because the process function handed to the inner back-end already opens
    // one for each block.
    void step(audio::frames_t frames) override { inner_->step(frames); }
    void run_realtime(util::function_ref<void()> f) override
    {
        realtime_scope rt;
        inner_->run_realtime(f);
    }

private:
    std::unique_ptr<handle_impl> inner_;
};

} // namespace

std::unique_ptr<audio::io_interface::handle_impl> realtime_checked_io::start(audio::settings s,
                                                                             prepare_fn prepare,
                                                                             process_fn process,
                                                                             error_fn error)
{
    // Only process is wrapped; prepare and error reach the inner back-end unchanged and may
    // allocate.
    auto inner = inner_.start(
        std::move(s), std::move(prepare),
        [process = std::move(process)](audio::frames_t n, float** out, float** in) {
            realtime_scope rt;
            process(n, out, in);
        },
        std::move(error));
    // A null handle is passed on as it is, since checked_handle calls its inner handle without
    // testing it.
    if (!inner)
        return inner;
    return std::make_unique<checked_handle>(std::move(inner));
}

paced_io::handle::handle(paced_io& io, audio::settings s, prepare_fn prepare, process_fn process,
                         error_fn error)
    : io_{io}, settings_{std::move(s)}, process_{std::move(process)}, error_{std::move(error)}
{
    if (!io_.open)
        return;
    out_.resize(settings_.channels, settings_.buffer_size);
    in_.resize(settings_.in_channels, settings_.buffer_size);
    // The stream keeps its own copy, so setting io_.input later does not disturb a running thread.
    input_ = io_.input;
    // Given its full size up front: run only fills it, and frames that were not played stay 0.
    record_.assign(static_cast<std::size_t>(io_.record_frames), 0.f);
    prepare(settings_);
    // Started last, because run uses the fields set above and prepare must finish before the first
    // process call.
    thread_ = std::thread{[this] { run(); }};
}

paced_io::handle::~handle()
{
    close();
}

// Returns once the current block and its sleep are over. A second call finds nothing to join, and
// the callback thread itself must not call this, as it would join itself.
void paced_io::handle::close()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void paced_io::handle::run()
{
    // The length of one buffer in seconds: 480 frames at 48000 Hz give 0.01.
    auto period = std::chrono::duration<double>(static_cast<double>(settings_.buffer_size) /
                                                settings_.sample_rate);
    auto next = std::chrono::steady_clock::now();
    std::size_t written = 0;
    while (!stop_) {
        if (input_)
            for (std::size_t c = 0; c < in_.data.size(); ++c)
                for (std::int64_t i = 0; i < settings_.buffer_size; ++i)
                    in_.data[c][static_cast<std::size_t>(i)] =
                        input_(static_cast<int>(c), fed_ + i);
        fed_ += settings_.buffer_size;
        {
            // The error report is made inside the scope too, which holds the error callback to the
            // same real-time rules as process.
            realtime_scope rt;
            process_(settings_.buffer_size, out_.get(), in_.get());
            if (io_.report_each_block)
                error_(audio::error_type::system, io_.block_error);
        }
        if (!out_.data.empty())
            for (std::int64_t i = 0; i < settings_.buffer_size && written < record_.size(); ++i)
                record_[written++] = out_.data[0][static_cast<std::size_t>(i)];
        ++callbacks_;
        // Deadlines are counted from the first one and not from the current time, so the time a
        // callback takes does not add up as drift. After a late block the following ones run
        // without sleeping until the schedule is met again.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
}

std::unique_ptr<audio::io_interface::handle_impl>
paced_io::start(audio::settings s, prepare_fn prepare, process_fn process, error_fn error)
{
    auto h = std::make_unique<handle>(*this, std::move(s), std::move(prepare), std::move(process),
                                      std::move(error));
    last = h.get();
    return h;
}

} // namespace osr::test

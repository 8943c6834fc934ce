/*
 * Drains the queues between the three contexts and reports what went wrong on the way. The
 * real-time side only counts its losses and failures, and process_async() turns them into log
 * lines later.
 */
#include "osr/audio/communicator.hpp"

#include "osr/audio/rt_warnings.hpp"
#include "osr/util/log.hpp"

namespace osr::audio {

namespace detail {

void log_queue_full(const char* text)
{
    util::logger()->error("{}", text);
}

void log_closure_failure(const char* what) noexcept
{
    // Logging may itself throw, which would end the program in a noexcept function.
    try {
        util::logger()->error("a queued closure failed: {}", what ? what : "unknown exception");
    } catch (...) {
    }
}

void count_closure_failure(const char*) noexcept
{
    count_rt_warning(rt_warning::closure_failed);
}

} // namespace detail

namespace {

// Logs the losses counted since the last call, once per kind.
void log_new_losses(const std::atomic<std::uint64_t>& lost, std::atomic<std::uint64_t>& logged,
                    const char* text)
{
    // Read once, so losses counted meanwhile are left for the next call: 5 now against 3 before
    // logs "(2 times)".
    auto now = lost.load(std::memory_order_relaxed);
    auto before = logged.exchange(now, std::memory_order_relaxed);
    if (now == before)
        return;
    if (now - before == 1)
        util::logger()->error("{}", text);
    else
        util::logger()->error("{} ({} times)", text, now - before);
}

} // namespace

void communicator::process_rt()
{
    // The user batch runs first, so what it sends to the real-time queue still runs in this drain.
    user_to_rt_.consume(rt(), detail::count_closure_failure);
    rt_to_rt_.process(rt());
    rt_to_async_.publish();
}

void communicator::process_async()
{
    rt_to_async_.consume(async(), detail::log_closure_failure);
    user_to_async_.process(async());
    log_new_losses(lost_rt_to_rt_, logged_rt_to_rt_, "welp! unsafe_message_queue full!");
    log_new_losses(lost_rt_to_async_, logged_rt_to_async_, "rt_to_async_ message queue full!");
    log_rt_warnings();
}

void communicator::process_user()
{
    // Runs before publishing, so that what these closures send to the real-time side can go out
    // with this batch.
    async_to_user_.process(user());
    user_to_rt_.publish();
}

communicator::drop_counts communicator::drops() const noexcept
{
    return {lost_rt_to_rt_.load(), lost_rt_to_async_.load(), lost_user_to_async_.load(),
            lost_async_to_user_.load()};
}

} // namespace osr::audio

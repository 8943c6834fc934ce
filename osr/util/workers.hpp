#pragma once

#include "osr/util/uuid.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

namespace osr::util {

// The shared flag of a cancellable job. Copies share the flag; once raised it
// stays raised.
class cancellation_token
{
public:
    cancellation_token() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
    // The pool raises it; returns whether it was raised before.
    bool cancel() const { return flag_->exchange(true, std::memory_order_acq_rel); }

    friend bool operator==(const cancellation_token& a, const cancellation_token& b)
    {
        return a.flag_ == b.flag_;
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What a job throws when it gives up because its token was raised; jobs may
// derive their own texts from it.
class job_cancelled : public std::runtime_error
{
public:
    job_cancelled() : std::runtime_error("job has been cancelled") {}
    using std::runtime_error::runtime_error;
};

inline void throw_if_cancelled(const cancellation_token& token)
{
    if (token.is_cancelled()) {
        throw job_cancelled();
    }
}

// The worker pool as effects see it.
class workers
{
public:
    virtual ~workers() = default;
    // A plain task: queued, never run inline, cannot be cancelled.
    virtual void post(std::function<void()> task) = 0;
    // A cancellable job; jobs posted under one identifier while another of
    // them is pending share its token.
    virtual void post(uuid_for<work_tag> id, std::function<void(cancellation_token)> job) = 0;
    // Raises the token of a pending identifier; unknown identifiers are ignored.
    virtual void cancel(uuid_for<work_tag> id) = 0;
};

// A fixed set of threads. Jobs and tasks should handle their own failures; one
// that throws anyway (or is empty) is logged at error level and its table
// entry is still released, so the process and the table survive it.
class thread_pool_workers final : public workers
{
public:
    // As many threads as the hardware reports (at least one).
    thread_pool_workers();
    explicit thread_pool_workers(unsigned threads);
    // Waits for queued and running work; cancels nothing (call cancel_all()
    // first for a quick shutdown).
    ~thread_pool_workers() override;

    thread_pool_workers(const thread_pool_workers&) = delete;
    thread_pool_workers& operator=(const thread_pool_workers&) = delete;

    void post(std::function<void()> task) override;
    void post(uuid_for<work_tag> id, std::function<void(cancellation_token)> job) override;
    void cancel(uuid_for<work_tag> id) override;

    // Raises every token pending at the moment of the call.
    void cancel_all();
    // True while some cancellable job is queued or running.
    bool has_cancellable_work() const;
    // Waits until all work, and the work it posts, has finished and the
    // threads have ended. Work posted afterwards never runs.
    void join();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace osr::util

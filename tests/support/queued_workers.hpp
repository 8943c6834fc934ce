#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "osr/util/workers.hpp"

namespace osr::test {

// A worker pool that only queues: the test runs the tasks, on its own
// thread, when it wants them to run.
class queued_workers final : public util::workers
{
public:
    void post(std::function<void()> task) override
    {
        std::lock_guard guard{mutex_};
        tasks_.push_back(std::move(task));
    }
    void post(util::uuid_for<util::work_tag>,
              std::function<void(util::cancellation_token)> job) override
    {
        post([job = std::move(job)] { job(util::cancellation_token{}); });
    }
    void cancel(util::uuid_for<util::work_tag>) override {}

    std::size_t pending() const
    {
        std::lock_guard guard{mutex_};
        return tasks_.size();
    }

    // Runs the oldest task; false when there is none.
    bool run_one()
    {
        std::function<void()> task;
        {
            std::lock_guard guard{mutex_};
            if (tasks_.empty())
                return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

    // Runs tasks, and those they post, until none is left; returns how many.
    std::size_t run_all()
    {
        std::size_t n = 0;
        while (run_one())
            ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

} // namespace osr::test

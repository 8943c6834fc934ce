#include "osr/store/asio_event_loop.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace osr::store {

// The closures posted and not yet run, shared with the handler that runs
// them, which may outlive the loop.
struct asio_event_loop::pending : std::enable_shared_from_this<pending>
{
    explicit pending(boost::asio::any_io_executor executor)
        : strand{boost::asio::make_strand(std::move(executor))}
    {
    }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::mutex mutex;
    std::vector<task> queue;
    // The closures of the last drain, kept for their storage: the two
    // vectors trade places, so a steady stream of posts allocates nothing.
    std::vector<task> spare;
    // A handler is on the strand or running: posts only queue.
    bool scheduled = false;
    // The queue holds closures (set with them, cleared when taken).
    std::atomic<bool> queued{false};
    static constexpr std::chrono::microseconds linger{50};

    // The handler on the strand. One destroyed unrun (its executor shut
    // down) drops the queue, whose closures may own the loop.
    struct runner
    {
        std::shared_ptr<pending> self;

        runner(std::shared_ptr<pending> p) : self{std::move(p)} {}
        runner(runner&&) noexcept = default;
        runner& operator=(runner&&) = delete;
        ~runner()
        {
            if (!self)
                return;
            std::vector<task> dropped;
            std::lock_guard lock{self->mutex};
            dropped.swap(self->queue);
            self->scheduled = false;
        }
        void operator()()
        {
            const auto p = std::move(self);
            p->drain();
        }
    };

    void schedule() { boost::asio::post(strand, runner{shared_from_this()}); }

    void drain()
    {
        std::vector<task> batch;
        {
            std::lock_guard lock{mutex};
            batch.swap(queue);
            queue.swap(spare);
            queued.store(false, std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            try {
                batch[i]();
                batch[i].reset();
            } catch (...) {
                // The rest runs on the executor's next run(), before
                // anything posted since.
                std::lock_guard lock{mutex};
                batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                for (auto& fn : queue)
                    batch.push_back(std::move(fn));
                queue.swap(batch);
                schedule();
                throw;
            }
        }
        batch.clear();
        // A stream of posts (progress messages, one per piece sent) comes
        // faster than a sleeping thread wakes: waiting briefly for the next
        // one spares the poster a wake-up per post.
        // The look without the lock keeps the poster from waiting on it.
        const auto until = std::chrono::steady_clock::now() + linger;
        while (!queued.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        std::lock_guard lock{mutex};
        if (spare.capacity() < batch.capacity())
            spare.swap(batch);
        if (queue.empty())
            scheduled = false;
        else
            schedule();
    }
};

asio_event_loop::asio_event_loop(boost::asio::any_io_executor executor)
    : asio_event_loop{executor, executor}
{
}

asio_event_loop::asio_event_loop(boost::asio::any_io_executor executor,
                                 boost::asio::any_io_executor async_executor)
    : pending_{std::make_shared<pending>(std::move(executor))}, async_{std::move(async_executor)}
{
}

void asio_event_loop::post(std::function<void()> fn)
{
    post(task{std::move(fn)});
}

void asio_event_loop::post(task fn)
{
    {
        std::lock_guard lock{pending_->mutex};
        pending_->queue.push_back(std::move(fn));
        pending_->queued.store(true, std::memory_order_release);
        if (pending_->scheduled)
            return;
        pending_->scheduled = true;
    }
    pending_->schedule();
}

void asio_event_loop::async(std::function<void()> fn)
{
    boost::asio::post(async_, std::move(fn));
}

std::shared_ptr<event_loop_iface> with_boost_asio_event_loop::make_loop() const
{
    if (async_executor)
        return std::make_shared<asio_event_loop>(executor, async_executor);
    return std::make_shared<asio_event_loop>(executor);
}

} // namespace osr::store

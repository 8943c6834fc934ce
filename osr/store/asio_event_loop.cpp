#include "osr/store/asio_event_loop.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace osr::store {

// The closures posted and not yet run, shared with the handler that runs
// them, which may outlive the loop.
struct asio_event_loop::pending : std::enable_shared_from_this<pending>
{
    explicit pending(boost::asio::any_io_executor executor)
        : strand{boost::asio::make_strand(std::move(executor))}, timer{strand}
    {
    }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    // Armed by a drain that ran closures and left the queue empty; touched
    // on the strand only.
    boost::asio::steady_timer timer;
    std::mutex mutex;
    std::vector<task> queue;
    // The closures of the last drain, kept for their storage: the two
    // vectors trade places, so a steady stream of posts allocates nothing.
    std::vector<task> spare;
    // A handler is on the strand, running or waiting on the timer: posts
    // only queue.
    bool scheduled = false;
    static constexpr std::chrono::microseconds linger{500};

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
        // The timer's wait ends only by expiry: the timer outlives it, and a
        // shut-down executor destroys it unrun.
        void operator()(const boost::system::error_code&) { (*this)(); }
    };

    void schedule() { boost::asio::post(strand, runner{shared_from_this()}); }

    void drain()
    {
        std::vector<task> batch;
        {
            std::lock_guard lock{mutex};
            batch.swap(queue);
            queue.swap(spare);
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
        const bool ran = !batch.empty();
        batch.clear();
        bool more = false;
        {
            std::lock_guard lock{mutex};
            if (spare.capacity() < batch.capacity())
                spare.swap(batch);
            more = !queue.empty();
            if (!more && !ran) {
                scheduled = false;
                return;
            }
        }
        // Still scheduled either way, so posts only queue meanwhile: the
        // strand and the timer are reached without the lock, whose holder
        // would otherwise keep a poster waiting through a system call.
        if (more) {
            schedule();
            return;
        }
        // A stream of posts (progress messages, one per piece sent) comes
        // faster than a sleeping thread wakes: staying scheduled a while,
        // asleep on the timer, lets the posts of that while queue without
        // a wake-up each, and the timer's drain takes them all at once.
        timer.expires_after(linger);
        timer.async_wait(boost::asio::bind_executor(strand, runner{shared_from_this()}));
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

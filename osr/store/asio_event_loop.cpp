#include "osr/store/asio_event_loop.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace osr::store {

namespace {

// The loop whose runner this thread is handing to the executor: a runner
// destroyed meanwhile went with a failed hand-over, not with a shut-down
// executor, and leaves the queue alone.
thread_local const void* handing_over = nullptr;

} // namespace

// The closures posted and not yet run, shared with the handler that runs
// them, which may outlive the loop.
//
// One runner at a time is the loop's handler: posted to the executor or
// waiting on the timer, from the post that finds the loop idle until a drain
// finds nothing more to do. Whoever holds that turn alone touches the timer
// and the batch, so the runners need no strand; they follow one another
// through the executor's queue and the mutex.
struct asio_event_loop::pending : std::enable_shared_from_this<pending>
{
    explicit pending(boost::asio::any_io_executor ex) : executor{std::move(ex)}, timer{executor} {}

    boost::asio::any_io_executor executor;
    // Armed by a drain that ran closures and left the queue empty.
    boost::asio::steady_timer timer;
    std::mutex mutex;
    std::vector<task> queue;
    // A runner is posted or waiting on the timer, or a drain runs: posts
    // only queue.
    bool scheduled = false;
    // What the last drain took from the queue and the next of them to run:
    // those after a closure that threw run first on the next drain, ahead of
    // anything posted since. Run ones leave their storage, which trades
    // places with the queue's, so a steady stream of posts allocates nothing.
    std::vector<task> batch;
    std::size_t next = 0;
    static constexpr std::chrono::microseconds linger{500};

    // The handler. One destroyed unrun (its executor shut down) drops the
    // closures, which may own the loop.
    struct runner
    {
        std::shared_ptr<pending> self;

        runner(std::shared_ptr<pending> p) : self{std::move(p)} {}
        runner(runner&&) noexcept = default;
        runner& operator=(runner&&) = delete;
        ~runner()
        {
            if (!self || handing_over == self.get())
                return;
            std::vector<task> dropped;
            std::vector<task> rest;
            std::lock_guard lock{self->mutex};
            dropped.swap(self->queue);
            rest.swap(self->batch);
            self->next = 0;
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

    // Gives the turn to a new runner; throws what the executor throws,
    // leaving nothing behind.
    void schedule()
    {
        hand_over([&] { boost::asio::post(executor, runner{shared_from_this()}); });
    }

    void wait_a_while()
    {
        hand_over([&] {
            timer.expires_after(linger);
            timer.async_wait(runner{shared_from_this()});
        });
    }

    template <class F> void hand_over(F f)
    {
        struct guard
        {
            ~guard() { handing_over = nullptr; }
        } const reset;
        handing_over = this;
        f();
    }

    // Runs what is queued. A closure's exception leaves, with the rest for
    // a runner posted first; when no runner can be posted (an allocation
    // failed), the closures it would have run run here, and the first
    // exception leaves once the turn is handed over or given up.
    void drain()
    {
        std::exception_ptr failure;
        for (;;) {
            if (next == batch.size()) {
                batch.clear();
                next = 0;
                std::lock_guard lock{mutex};
                batch.swap(queue);
            }
            const bool ran = next < batch.size();
            try {
                while (next < batch.size()) {
                    task& fn = batch[next++];
                    fn();
                    fn.reset();
                }
            } catch (...) {
                batch[next - 1].reset();
                if (!failure)
                    failure = std::current_exception();
            }
            bool more = false;
            {
                std::lock_guard lock{mutex};
                more = next < batch.size() || !queue.empty();
                // Lingering is for streams of posts, not for leaving run().
                if (!more && (!ran || failure)) {
                    scheduled = false;
                    break;
                }
            }
            // Still scheduled either way, so posts only queue meanwhile: the
            // executor and the timer are reached without the lock, whose
            // holder would otherwise keep a poster waiting through a system
            // call.
            try {
                if (more)
                    schedule();
                else
                    // A stream of posts (progress messages, one per piece
                    // sent) comes faster than a sleeping thread wakes:
                    // staying scheduled a while, asleep on the timer, lets
                    // the posts of that while queue without a wake-up each,
                    // and the timer's drain takes them all at once.
                    wait_a_while();
                break;
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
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
    // Taken back when the runner cannot be posted, and destroyed unlocked.
    task refused;
    std::lock_guard lock{pending_->mutex};
    pending_->queue.push_back(std::move(fn));
    if (pending_->scheduled)
        return;
    // Under the lock, so that no post queues behind a runner that may yet
    // fail to be posted: the loop turns busy only once one is.
    try {
        pending_->schedule();
    } catch (...) {
        refused = std::move(pending_->queue.back());
        pending_->queue.pop_back();
        throw;
    }
    pending_->scheduled = true;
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

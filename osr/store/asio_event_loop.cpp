#include "osr/store/asio_event_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace osr::store {

namespace {

// The loop whose runner this thread is handing to the executor: a runner
// destroyed meanwhile went with a failed hand-over, not with a shut-down
// executor, and leaves the queue alone.
thread_local const void* handing_over = nullptr;

} // namespace

// Named, not anonymous: the loop's state, of a class with linkage, holds
// them.
namespace detail {

// What uses an execution context and may outlive it: told once when the
// context begins to go, while its services still stand.
struct context_user
{
    virtual void context_ends() noexcept = 0;
    context_user* prev = nullptr;
    context_user* next = nullptr;

protected:
    ~context_user() = default;
};

// The life of one execution context, shared by a service of the context and
// by each of its users, which may outlive it. Its lock orders a user's last
// touch of the context before the context's end, or after it (and then the
// user touches nothing).
class context_life
{
public:
    // Joins a user, false when the context has ended already.
    bool join(context_user& u)
    {
        std::lock_guard lock{mutex_};
        if (ended_)
            return false;
        u.next = first_;
        if (first_)
            first_->prev = &u;
        first_ = &u;
        return true;
    }

    // Lets a user go, running `last_touch` (its last use of the context)
    // under the lock unless the context has ended and so told it already.
    template <class F> void leave(context_user& u, F last_touch) noexcept
    {
        std::lock_guard lock{mutex_};
        if (ended_)
            return;
        if (u.prev)
            u.prev->next = u.next;
        else
            first_ = u.next;
        if (u.next)
            u.next->prev = u.prev;
        last_touch();
    }

    // From the context's shutdown: tells each user, whose destructor waits
    // meanwhile.
    void end() noexcept
    {
        std::lock_guard lock{mutex_};
        ended_ = true;
        for (context_user* u = std::exchange(first_, nullptr); u;) {
            context_user* next = u->next;
            u->context_ends();
            u = next;
        }
    }

private:
    std::mutex mutex_;
    bool ended_ = false;
    context_user* first_ = nullptr;
};

// Ends the life when its context shuts down, which is the first thing an
// io_context's destructor does: its timers and queued handlers still stand.
class context_life_service final : public boost::asio::execution_context::service
{
public:
    using key_type = context_life_service;
    static inline boost::asio::execution_context::id id;

    explicit context_life_service(boost::asio::execution_context& context)
        : boost::asio::execution_context::service{context}
    {
    }

    const std::shared_ptr<context_life> life = std::make_shared<context_life>();

private:
    void shutdown() override { life->end(); }
};

// Room for the operation of the runner that wakes an idle loop, kept with
// the loop: a loop that begins to owe with no runner on its way, just after
// an allocation failed, wakes without allocating. With Boost 1.81 a post
// takes 48 bytes of it, a timer's wait 192.
struct wake_room
{
    alignas(std::max_align_t) std::byte bytes[256];
    std::atomic<bool> taken{false};
};

// Hands out the room to one operation at a time; any other takes the heap.
template <class T> struct wake_allocator
{
    using value_type = T;
    wake_room* room;

    explicit wake_allocator(wake_room& r) noexcept : room{&r} {}
    template <class U> wake_allocator(const wake_allocator<U>& other) noexcept : room{other.room} {}

    T* allocate(std::size_t n)
    {
        if (n * sizeof(T) <= sizeof room->bytes && alignof(T) <= alignof(std::max_align_t) &&
            !room->taken.exchange(true, std::memory_order_acquire))
            return reinterpret_cast<T*>(room->bytes);
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (reinterpret_cast<std::byte*>(p) == room->bytes)
            room->taken.store(false, std::memory_order_release);
        else
            std::allocator<T>{}.deallocate(p, n);
    }
    template <class U> bool operator==(const wake_allocator<U>& other) const noexcept
    {
        return room == other.room;
    }
};

// The life of an executor's context; none for no executor.
std::shared_ptr<context_life> life_of(const boost::asio::any_io_executor& executor)
{
    if (!executor)
        return std::make_shared<context_life>();
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<context_life_service>(context).life;
}

} // namespace detail

// The closures posted and not yet run, shared with the handler that runs
// them, which may outlive the loop.
//
// One runner at a time is the loop's handler: posted to the executor or
// waiting on a timer, from the post (or the debt) that finds the loop idle
// until a drain finds nothing more to do. Whoever holds that turn alone
// touches the timers and the batch, so the runners need no strand; they
// follow one another through the executor's queue and the mutex.
//
// The loop and its contexts may outlive the executor's execution context (a
// host destroys its io_context before the worker jobs holding contexts):
// when the context shuts down, the loop lets go of the executors and the
// timer, whose destructors would reach into it, and drops what is posted
// from then on. A drain cannot run meanwhile, as nothing may run the
// context while it is destroyed.
struct asio_event_loop::pending : std::enable_shared_from_this<pending>
{
    pending(boost::asio::any_io_executor ex, boost::asio::any_io_executor async_ex)
        : executor{std::move(ex)}, async_executor{std::move(async_ex)},
          life{detail::life_of(executor)}, async_life{detail::life_of(async_executor)},
          timer{std::in_place, executor}
    {
        // The io_context's own executor takes the waking runner in the room
        // set aside; another wakes through a timer of its own.
        if (!executor.target<boost::asio::io_context::executor_type>())
            waker->timer.emplace(executor);
        if (!life->join(loop_side))
            gone();
        if (!async_life->join(async_side))
            async_gone();
    }

    ~pending()
    {
        // The timer and the executors go while their contexts stand, or
        // went with them.
        life->leave(loop_side, [&] {
            timer.reset();
            waker->timer.reset();
            executor = {};
        });
        async_life->leave(async_side, [&] { async_executor = {}; });
    }

    pending(const pending&) = delete;
    pending& operator=(const pending&) = delete;

    // Each side of the loop, told when its context ends.
    struct side final : detail::context_user
    {
        pending& loop;
        bool async;

        side(pending& p, bool a) : loop{p}, async{a} {}
        void context_ends() noexcept override { async ? loop.async_gone() : loop.gone(); }
    };

    void gone() noexcept
    {
        std::lock_guard lock{mutex};
        ended = true;
        timer.reset();
        waker->timer.reset();
        executor = {};
    }

    void async_gone() noexcept
    {
        std::lock_guard lock{mutex};
        async_ended = true;
        async_executor = {};
    }

    // Set while the executor's and the async executor's contexts stand.
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor async_executor;
    std::shared_ptr<detail::context_life> life;
    std::shared_ptr<detail::context_life> async_life;
    side loop_side{*this, false};
    side async_side{*this, true};
    // Armed by a drain that ran closures and left the queue empty.
    std::optional<boost::asio::steady_timer> timer;
    std::mutex mutex;
    // The contexts have ended: posts are dropped.
    bool ended = false;
    bool async_ended = false;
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
    // Posts that failed for want of memory and are the loop's to make (a
    // future's completion, a store's turn): each drain queues them first,
    // and while some are left the loop lingers rather than go idle, so they
    // are made once memory returns.
    detail::owed_posts owed;
    static constexpr std::chrono::microseconds linger{500};
    // What wakes the loop for what it owes: the room its runner is made in
    // and, where the executor is not the io_context's own, the timer on
    // which that runner waits. Kept apart, so that the fields the posts
    // and drains use stay as they were: a state 350 bytes larger took a
    // tenth off the rate of 32 threads posting.
    struct waking
    {
        detail::wake_room room;
        std::optional<boost::asio::steady_timer> timer;
    };
    const std::unique_ptr<waking> waker = std::make_unique<waking>();

    void owe(detail::owed_post* p) noexcept
    {
        std::lock_guard lock{mutex};
        // Nothing is owed once the context has ended: posts are dropped.
        if (ended)
            return;
        owed.push_back(p);
        // A runner on its way or a drain under way queues it first; with
        // none, nothing would until the next post.
        if (!scheduled && wake())
            scheduled = true;
    }

    // Gives the turn, which nobody holds, to a runner made in the room set
    // aside for it, so that waking allocates nothing where allocations have
    // just failed: posted to the io_context when the executor is its own,
    // else waiting on a timer that has expired already (the wait allocates
    // only when the context's heap of timers must grow; its completion
    // through another executor, a strand, allocates that executor's hand-off).
    // False when it cannot be made. Under the lock; out of the drain's way, which calls
    // it only as it goes idle owing.
    [[gnu::cold, gnu::noinline]] bool wake() noexcept
    {
        if (ended)
            return false;
        try {
            hand_over([&] {
                const detail::wake_allocator<void> room{waker->room};
                if (const auto* own = executor.target<boost::asio::io_context::executor_type>()) {
                    boost::asio::require(*own, boost::asio::execution::blocking.never,
                                         boost::asio::execution::allocator(room))
                        .execute(runner{shared_from_this()});
                } else {
                    waker->timer->expires_after(std::chrono::nanoseconds::zero());
                    waker->timer->async_wait(
                        boost::asio::bind_allocator(room, runner{shared_from_this()}));
                }
            });
            return true;
        } catch (...) {
            return false;
        }
    }

    // Queues what is owed, oldest first, under the lock; what finds no
    // room stays owed. A queued closure holds what its post is for.
    void queue_owed() noexcept
    {
        std::shared_ptr<void> kept;
        while (detail::owed_post* p = owed.pop_front(kept)) {
            try {
                queue.push_back(p->again());
            } catch (...) {
                owed.push_front(p);
                return;
            }
        }
    }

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
            detail::owed_posts owed;
            std::lock_guard lock{self->mutex};
            dropped.swap(self->queue);
            rest.swap(self->batch);
            owed.swap(self->owed);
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
            timer->expires_after(linger);
            timer->async_wait(runner{shared_from_this()});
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
        // Once a hand-over failed, the loop does not linger for what it owes.
        bool handed_over = true;
        for (;;) {
            if (next == batch.size()) {
                batch.clear();
                next = 0;
                std::lock_guard lock{mutex};
                queue_owed();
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
            bool owes = false;
            {
                std::lock_guard lock{mutex};
                more = next < batch.size() || !queue.empty();
                owes = !owed.empty();
                // Lingering is for streams of posts, not for leaving run(),
                // unless the loop owes posts. A loop that owes and could not
                // hand over wakes for the next run() all the same.
                if (!more && (!ran || failure) && (!owes || !handed_over)) {
                    if (!owes || !wake())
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
            // A timer that cannot be armed for what the loop owes (its first
            // wait takes memory): a runner tries again with the next run.
            if (!more && owes && handed_over) {
                try {
                    schedule();
                    break;
                } catch (...) {
                }
            }
            handed_over = false;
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
    : pending_{std::make_shared<pending>(std::move(executor), std::move(async_executor))}
{
}

void asio_event_loop::post(std::function<void()> fn)
{
    post(task{std::move(fn)});
}

void asio_event_loop::post(task fn)
{
    // Taken back when the runner cannot be posted, or posted after the
    // context ended, and destroyed unlocked.
    task refused;
    std::lock_guard lock{pending_->mutex};
    if (pending_->ended) {
        refused = std::move(fn);
        return;
    }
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

void asio_event_loop::owe(detail::owed_post* p) noexcept
{
    pending_->owe(p);
}

void asio_event_loop::async(std::function<void()> fn)
{
    std::lock_guard lock{pending_->mutex};
    if (pending_->async_ended)
        return;
    // Under the lock, so that the context cannot end meanwhile; the post
    // runs nothing here.
    boost::asio::post(pending_->async_executor, std::move(fn));
}

std::shared_ptr<event_loop_iface> with_boost_asio_event_loop::make_loop() const
{
    if (async_executor)
        return std::make_shared<asio_event_loop>(executor, async_executor);
    return std::make_shared<asio_event_loop>(executor);
}

} // namespace osr::store

#pragma once

// Hand-over of work between the three contexts of the engine: the real-time
// context (the audio callback), the user context (the thread that calls
// engine::commit) and the async context (the engine's worker). Work travels
// as closures constructed in place inside preallocated queue storage; the
// real-time side never locks and, with room in its queues, never allocates or
// frees.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::audio {

class communicator;

namespace detail {

template <class Sig> class function_base;

// A type-erased closure taking one context handle. It never owns heap memory
// of its own: the queues construct it in their storage.
template <class Ctx> class function_base<void(Ctx)>
{
public:
    virtual ~function_base() = default;
    virtual void call(Ctx ctx) = 0;
};

template <class F, class Sig> class function_impl;

template <class F, class Ctx>
class function_impl<F, void(Ctx)> final : public function_base<void(Ctx)>
{
public:
    template <class... Args>
    explicit function_impl(Args&&... args) : fn_(std::forward<Args>(args)...)
    {
    }

    void call(Ctx ctx) override { fn_(ctx); }
    F& fn() noexcept { return fn_; }

private:
    F fn_;
};

template <class Base> class poly_queue;

// Logs at error level; never called on the real-time thread.
void log_queue_full(const char* text);
// Logs a closure that threw where it ran; never called on the real-time
// thread, and throws nothing.
void log_closure_failure(const char* what) noexcept;
// Counts a closure that threw on the real-time thread, for the async side
// to log.
void count_closure_failure(const char*) noexcept;

// The link record. A bare header (get() null) with a null `next` ends a queue.
template <class Base> struct poly_queue_header
{
    poly_queue_header* next = nullptr;

    virtual Base* get() noexcept { return nullptr; }
    // Re-creates the closure at the end of `to`; false when it does not fit.
    virtual bool move_to(poly_queue<Base>&) { return true; }

protected:
    ~poly_queue_header() = default;
};

// The bare header as a complete type, for end markers.
template <class Base> struct poly_queue_marker final : poly_queue_header<Base>
{
};

template <class Base, class Impl> struct poly_queue_entry final : poly_queue_header<Base>
{
    template <class... Args>
    explicit poly_queue_entry(Args&&... args) : impl(std::forward<Args>(args)...)
    {
    }

    Base* get() noexcept override { return &impl; }
    bool move_to(poly_queue<Base>& to) override;

    Impl impl;
};

// One contiguous buffer of 16-byte aligned records, the last an end marker.
template <class Base> class poly_queue
{
public:
    static constexpr std::size_t alignment = 16;
    static constexpr std::size_t marker_size = 16;
    static constexpr std::size_t default_room = 32768;

    explicit poly_queue(std::size_t room = default_room) : buffer_(room + marker_size)
    {
        static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignment);
        static_assert(sizeof(poly_queue_marker<Base>) == marker_size);
        reset();
    }
    ~poly_queue() { clear(); }
    poly_queue(const poly_queue&) = delete;
    poly_queue& operator=(const poly_queue&) = delete;

    // Constructs a closure of type F from args at the tail. Returns false,
    // constructing nothing, when the entry and 32 more bytes (the new end
    // marker and 16 spare) do not fit. An exception from the construction
    // leaves the queue as it was.
    template <class F, class... Args> bool emplace(Args&&... args)
    {
        using entry = poly_queue_entry<Base, function_impl<F, signature_of_base>>;
        static_assert(alignof(entry) <= alignment, "closure over-aligned for the queue");
        constexpr std::size_t size = (sizeof(entry) + alignment - 1) / alignment * alignment;
        auto* p = reinterpret_cast<std::byte*>(tail_);
        auto used = static_cast<std::size_t>(p - buffer_.data());
        if (used + size + 2 * marker_size > buffer_.size())
            return false;
        poly_queue_header<Base>* rec;
        try {
            rec = ::new (p) entry(std::forward<Args>(args)...);
        } catch (...) {
            tail_ = ::new (p) poly_queue_marker<Base>{};
            throw;
        }
        auto* end = ::new (p + size) poly_queue_marker<Base>{};
        rec->next = end;
        tail_ = end;
        return true;
    }

    template <class F> bool push(F&& f) { return emplace<std::decay_t<F>>(std::forward<F>(f)); }

    // Runs every closure from the head; closures appended meanwhile run too.
    // One that throws is passed over: `failed` hears of it, with the
    // exception's text (null when it is no std::exception), and the rest run.
    template <class Ctx, class Failed> void run(Ctx ctx, Failed&& failed) noexcept
    {
        for (auto* rec = head_; rec != tail_; rec = std::launder(rec->next)) {
            try {
                rec->get()->call(ctx);
            } catch (const std::exception& e) {
                failed(e.what());
            } catch (...) {
                failed(nullptr);
            }
        }
    }
    template <class Ctx> void run(Ctx ctx) noexcept
    {
        run(ctx, [](const char* what) noexcept { log_closure_failure(what); });
    }

    // Destroys every closure in place; the buffer stays allocated.
    void clear() noexcept
    {
        for (auto* rec = head_; rec->next; rec = std::launder(rec->next))
            rec->get()->~Base();
        reset();
    }

    // Makes room for n bytes of closures: a fresh buffer receives every entry
    // in order, then the old one is released.
    void grow(std::size_t n)
    {
        if (buffer_.size() - marker_size >= n)
            return;
        poly_queue bigger{n};
        for (auto* rec = head_; rec->next; rec = std::launder(rec->next))
            rec->move_to(bigger);
        clear();
        std::swap(buffer_, bigger.buffer_);
        std::swap(head_, bigger.head_);
        std::swap(tail_, bigger.tail_);
    }

    bool empty() const noexcept { return head_ == tail_; }
    // Bytes of closure room (the buffer less its end marker).
    std::size_t room() const noexcept { return buffer_.size() - marker_size; }

private:
    template <class B> struct signature;
    template <class Ctx> struct signature<function_base<void(Ctx)>>
    {
        using type = void(Ctx);
    };
    using signature_of_base = typename signature<Base>::type;

    void reset() noexcept { head_ = tail_ = ::new (buffer_.data()) poly_queue_marker<Base>{}; }

    std::vector<std::byte> buffer_;
    poly_queue_header<Base>* head_ = nullptr;
    poly_queue_header<Base>* tail_ = nullptr;
};

template <class Base, class Impl> bool poly_queue_entry<Base, Impl>::move_to(poly_queue<Base>& to)
{
    using F = std::remove_reference_t<decltype(impl.fn())>;
    return to.template emplace<F>(std::move(impl.fn()));
}

// Written and drained by one thread.
template <class Base> class unsafe_message_queue
{
public:
    template <class F, class... Args> bool emplace(Args&&... args)
    {
        return queue_.template emplace<F>(std::forward<Args>(args)...);
    }
    // Real-time thread: what throws is counted, not logged.
    template <class Ctx> void process(Ctx ctx)
    {
        queue_.run(ctx, count_closure_failure);
        queue_.clear();
    }
    std::size_t room() const noexcept { return queue_.room(); }

private:
    poly_queue<Base> queue_;
};

// Who destroys the closures of a drained half.
enum class spsc_clear { by_consumer, by_producer };

// One producer thread, one consumer thread, two halves. The producer writes
// into the half the index does not name and hands it over by publishing; the
// atomic state (1 published, 2 consumed) is the only word both threads write.
// With spsc_clear::by_producer the consumer only runs a batch; the producer
// destroys it when the half comes back to it, so the consumer never releases
// what the closures hold.
template <class Base, spsc_clear Clear> class lockfree_spsc_message_queue
{
public:
    template <class F, class... Args> bool emplace(Args&&... args)
    {
        return write_half().template emplace<F>(std::forward<Args>(args)...);
    }

    poly_queue<Base>& write_half() noexcept { return halves_[1 - index_]; }

    // Producer. Nothing is handed over while the last batch is unconsumed,
    // nor when there is nothing to hand over (the next closure then need not
    // wait for an empty batch to be taken).
    void publish()
    {
        if (state_.load() != consumed)
            return;
        if constexpr (Clear == spsc_clear::by_producer)
            halves_[index_].clear(); // the batch the consumer ran
        if (write_half().empty())
            return;
        index_ = 1 - index_;
        state_.exchange(published);
    }

    // Consumer. Runs a published batch, then hands the half back; `failed`
    // hears of a closure that threw.
    template <class Ctx, class Failed> void consume(Ctx ctx, Failed&& failed)
    {
        if (state_.load() != published)
            return;
        auto& half = halves_[index_];
        half.run(ctx, failed);
        if constexpr (Clear == spsc_clear::by_consumer)
            half.clear();
        state_.exchange(consumed);
    }

    bool is_published() const noexcept { return state_.load() == published; }

private:
    static constexpr int published = 1;
    static constexpr int consumed = 2;

    std::array<poly_queue<Base>, 2> halves_;
    int index_ = 0;
    std::atomic<int> state_{consumed};
};

// Any number of producers, each holding the mutex while it writes; the
// consumer holds it only to switch the halves.
template <class Base> class locking_mpsc_message_queue
{
public:
    template <class F, class... Args> bool emplace(Args&&... args)
    {
        std::lock_guard lock{mutex_};
        return halves_[1 - index_].template emplace<F>(std::forward<Args>(args)...);
    }

    template <class Ctx> void process(Ctx ctx)
    {
        {
            std::lock_guard lock{mutex_};
            index_ = 1 - index_;
        }
        auto& half = halves_[index_];
        half.run(ctx);
        half.clear();
    }

private:
    std::array<poly_queue<Base>, 2> halves_;
    int index_ = 0;
    std::mutex mutex_;
};

} // namespace detail

// Owns the queues between the contexts and their drains.
class communicator
{
public:
    class rt_context;
    class user_context;
    class async_context;

    // Counts of closures lost to full queues, for tests and diagnostics.
    struct drop_counts
    {
        std::uint64_t rt_to_rt = 0;
        std::uint64_t rt_to_async = 0;
        std::uint64_t user_to_async = 0;
        std::uint64_t async_to_user = 0;
    };

    communicator() = default;
    communicator(const communicator&) = delete;
    communicator& operator=(const communicator&) = delete;

    rt_context rt() noexcept;
    user_context user() noexcept;
    async_context async() noexcept;

    // Real-time thread: the published user batch, then the real-time
    // thread's own queue until empty, then hands its closures to async.
    void process_rt();
    // Hands the real-time side's closures to async; for the real-time side,
    // or for another thread while no real-time side runs.
    void publish_rt() { rt_to_async_.publish(); }
    // Async context: the real-time side's batch, then the user side's
    // closures; also logs what the real-time side lost since the last call.
    void process_async();
    // User thread: closures forwarded to it, then publishes its batch.
    void process_user();

    drop_counts drops() const noexcept;
    // Whether the user side's last published batch waits for the real-time
    // side.
    bool user_batch_published() const noexcept { return user_to_rt_.is_published(); }
    // Closure room of the user-to-real-time half the user side writes.
    std::size_t user_to_rt_room() noexcept { return user_to_rt_.write_half().room(); }

private:
    friend class rt_context;
    friend class user_context;
    friend class async_context;

    using rt_fn = detail::function_base<void(rt_context)>;
    using user_fn = detail::function_base<void(user_context)>;
    using async_fn = detail::function_base<void(async_context)>;

    template <class F, class... Args> bool rt_send_rt(Args&&... args)
    {
        if (rt_to_rt_.emplace<F>(std::forward<Args>(args)...))
            return true;
        lost_rt_to_rt_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    template <class F, class... Args> bool rt_send_async(Args&&... args)
    {
        if (rt_to_async_.emplace<F>(std::forward<Args>(args)...))
            return true;
        lost_rt_to_async_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    detail::lockfree_spsc_message_queue<rt_fn, detail::spsc_clear::by_producer> user_to_rt_;
    detail::unsafe_message_queue<rt_fn> rt_to_rt_;
    detail::lockfree_spsc_message_queue<async_fn, detail::spsc_clear::by_consumer> rt_to_async_;
    detail::locking_mpsc_message_queue<async_fn> user_to_async_;
    detail::locking_mpsc_message_queue<user_fn> async_to_user_;

    // Losses of the real-time side, counted there and logged by the async
    // context, which may log.
    std::atomic<std::uint64_t> lost_rt_to_rt_{0};
    std::atomic<std::uint64_t> lost_rt_to_async_{0};
    std::atomic<std::uint64_t> logged_rt_to_rt_{0};
    std::atomic<std::uint64_t> logged_rt_to_async_{0};
    std::atomic<std::uint64_t> lost_user_to_async_{0};
    std::atomic<std::uint64_t> lost_async_to_user_{0};
};

// Handle of the real-time thread.
class communicator::rt_context
{
public:
    explicit rt_context(communicator* c = nullptr) noexcept : comm_{c} {}

    // To later in the same drain. Counted and dropped when full.
    template <class F> bool send_rt(F f) const
    {
        return comm_->rt_send_rt<std::decay_t<F>>(std::move(f));
    }
    // To the async context. Counted and dropped when full.
    template <class F> bool send_async(F f) const
    {
        return comm_->rt_send_async<std::decay_t<F>>(std::move(f));
    }
    // Constructs the async closure F from args only when it fits, so that an
    // argument moved in is left with the caller otherwise.
    template <class F, class... Args> bool emplace_async(Args&&... args) const
    {
        return comm_->rt_send_async<F>(std::forward<Args>(args)...);
    }
    // As emplace_async, for a caller that keeps what did not fit and tries
    // again later: a full queue is not counted as a loss.
    template <class F, class... Args> bool try_emplace_async(Args&&... args) const
    {
        return comm_->rt_to_async_.template emplace<F>(std::forward<Args>(args)...);
    }
    // To the user context, forwarded by the async context.
    template <class F> bool send_user(F f) const;

    communicator* comm() const noexcept { return comm_; }

private:
    communicator* comm_;
};

// Handle of the user thread.
class communicator::user_context
{
public:
    explicit user_context(communicator* c = nullptr) noexcept : comm_{c} {}

    // Into the half being filled; grows it when full, never drops.
    template <class F> void send_rt(F f) const
    {
        auto& half = comm_->user_to_rt_.write_half();
        while (!half.push(std::move(f)))
            half.grow(2 * half.room());
    }
    // Under the queue's mutex; logged and dropped when full.
    template <class F> bool send_async(F f) const
    {
        if (comm_->user_to_async_.emplace<std::decay_t<F>>(std::move(f)))
            return true;
        comm_->lost_user_to_async_.fetch_add(1, std::memory_order_relaxed);
        detail::log_queue_full("welp! locking_mpsc_message_queue full!");
        return false;
    }

    communicator* comm() const noexcept { return comm_; }

private:
    communicator* comm_;
};

// Handle of the async context.
class communicator::async_context
{
public:
    explicit async_context(communicator* c = nullptr) noexcept : comm_{c} {}

    // Under the queue's mutex; logged and dropped when full.
    template <class F> bool send_user(F f) const
    {
        if (comm_->async_to_user_.emplace<std::decay_t<F>>(std::move(f)))
            return true;
        comm_->lost_async_to_user_.fetch_add(1, std::memory_order_relaxed);
        detail::log_queue_full("welp! locking_mpsc_message_queue full!");
        return false;
    }

    communicator* comm() const noexcept { return comm_; }

private:
    communicator* comm_;
};

inline communicator::rt_context communicator::rt() noexcept
{
    return rt_context{this};
}
inline communicator::user_context communicator::user() noexcept
{
    return user_context{this};
}
inline communicator::async_context communicator::async() noexcept
{
    return async_context{this};
}

template <class F> bool communicator::rt_context::send_user(F f) const
{
    struct forwarder
    {
        F fn;
        void operator()(async_context a) { a.send_user(std::move(fn)); }
    };
    return emplace_async<forwarder>(std::move(f));
}

} // namespace osr::audio

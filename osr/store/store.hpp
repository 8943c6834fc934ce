// Stores: a model changed only by actions, read through readers.
//
//   model update(model m, action a);                                   // or:
//   std::pair<model, osr::store::effect<action, app_deps>> update(model m, action a);
//
//   osr::store::store<action, model, app_deps> s{
//       model{}, update, osr::store::with_manual_event_loop{},
//       osr::store::make_deps(std::ref(pool))};
//   osr::store::future f = s.dispatch(increment_action{});
//   s.get();                                           // the model
//   auto count = s[&model::count];                     // readers derive from the store
//   osr::store::context<increment_action> ctx = s;     // contexts narrow from it
//
// Each action runs on the store's event loop: the reducer gets a copy of the
// model, the new model is stored and every reader is brought up to date and
// notified, then the effect runs with the store's context. The future of the
// dispatch completes when the future of that effect has completed. Reducer,
// watcher and effect exceptions are not caught: they leave the loop (with the
// manual loop, the dispatch that ran it), and the model keeps what the reducer
// returned before an effect failed; the action's future completes all the
// same (it carries no error). A dispatch that throws (an allocation failed)
// dispatched nothing, and the next one works. One that returned is applied,
// and its future completes, however allocations fail on the loop's thread
// meanwhile: what could not be posted for want of memory the loop owes, and
// posts once memory returns (the asio loop with no other dispatch needed,
// the manual loop after the closures of its next post).
//
// From the moment its destructor returns, the store runs no more actions:
// contexts outliving it dispatch nothing (their dispatch returns the empty
// future), and actions still waiting are dropped, their futures pending for
// ever. Contexts (and the store) may also outlive the io_context of an asio
// loop, in any order: its actions are dropped from then on. The destructor waits for an action under way on another thread, so
// no action may wait for the thread that destroys the store; one under way
// on that thread itself (a watcher or an effect destroying the store)
// finishes, and is the last. The store may serve as a public base class; a
// derived class whose members its actions use destroys them before this
// closes, and so must not be destroyed while other threads dispatch.
#pragma once

#include "osr/store/context.hpp"
#include "osr/store/detail/prefetch.hpp"
#include "osr/store/reader.hpp"

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace osr::store {

namespace detail {

template <class L> std::shared_ptr<event_loop_iface> make_loop(L&& loop)
{
    if constexpr (std::is_convertible_v<L, std::shared_ptr<event_loop_iface>>)
        return std::forward<L>(loop);
    else
        return loop.make_loop();
}

template <class T> struct is_pair : std::false_type
{
};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type
{
};

// Where dispatched actions wait for the loop: slots of the store's own,
// reused once their action ran, so that a stream of dispatches from another
// thread (an upload's progress messages) neither allocates each action's
// room there nor frees it on the store's thread, where the allocator would
// take the other thread's arena lock for it; the same goes for the state of
// the dispatch's future, which a slot reuses once nobody holds it. Past its
// pooled slots a dispatch takes one from the heap, which is then reused as
// they are (up to a bound, past which it is freed once it ran): a stream
// that outruns the pool between two batches of the loop would otherwise
// free a slot and a state for each of its actions on the loop's thread,
// and a poster of low priority preempted in the allocator, holding its
// arena's lock, would stall the loop.
// Filled slots gather in a list that the loop takes whole: only the dispatch
// that finds it empty posts to the loop, so a stream of dispatches costs
// the loop one closure per batch, and the poster one exchange per action.
// Each closure on its way to the loop is the one for the list it will take:
// between finding the list empty and its post returning, a dispatch alone
// decides the list's fate, so one whose post fails can take its action back
// and leave the list for the next dispatch to post.
// What a dispatch costs is mostly the cache lines it takes over from the
// loop's core and back: the posters' fields, each shared list and the
// loop's own fields sit on lines of their own, and either side asks for the
// slots it is about to use while it still works on the one before.
template <class Action> class inbox
{
public:
    // On lines of its own: a slot a poster fills never shares one with a
    // slot the loop runs.
    struct alignas(cache_line) slot
    {
        // Side by side, so that following the list brings the next state.
        slot* next = nullptr;
        // The state of `done`, reused while nobody else holds it.
        reusable_promise state;
        promise done;
        bool pooled = true;
        // From the heap, and kept for reuse as the pooled ones are.
        bool kept = false;
        // Taken back by its dispatch, whose post failed while others arrived
        // on it: the loop passes it by.
        bool withdrawn = false;
        std::optional<Action> action;
    };

    static constexpr std::size_t capacity = 256;
    // Slots from the heap kept for reuse at most; those past them are freed
    // once they ran.
    static constexpr std::size_t heap_slots_kept = 4096;

    inbox() = default;
    inbox(const inbox&) = delete;
    inbox& operator=(const inbox&) = delete;
    ~inbox()
    {
        // Actions dispatched and never run go with the store, and so do the
        // slots from the heap kept for reuse.
        drop(untagged(arrived_.exchange(nullptr, std::memory_order_acquire)));
        drop(backlog_);
        drop(free_);
        drop(returned_.exchange(nullptr, std::memory_order_acquire));
    }

    // A slot for the caller alone.
    slot* take()
    {
        bool keep = false;
        {
            std::lock_guard lock{mutex_};
            if (!free_)
                free_ = returned_.exchange(nullptr, std::memory_order_acquire);
            if (free_) {
                slot* s = free_;
                free_ = s->next;
                // The slot after this one was asked for by the last take,
                // so its fields are at hand: ask for its state and for the
                // slot after it, which the next two takes hand out.
                if (slot* after = free_) {
                    after->state.prefetch();
                    if (after->next)
                        prefetch_for_write(after->next, sizeof(slot));
                }
                return s;
            }
            if (slots_.size() < capacity) {
                // Reserved whole, so that no slot moves.
                if (slots_.empty())
                    slots_.reserve(capacity);
                return &slots_.emplace_back();
            }
            keep = heap_kept_ < heap_slots_kept;
            if (keep)
                ++heap_kept_;
        }
        slot* s = nullptr;
        try {
            s = new slot;
        } catch (...) {
            if (keep) {
                std::lock_guard lock{mutex_};
                --heap_kept_;
            }
            throw;
        }
        s->pooled = false;
        s->kept = keep;
        return s;
    }

    // Hands a filled slot to the loop; true when the loop has yet to be
    // told, and then `replaced` is the head the slot replaced.
    bool arrive(slot* s, slot*& replaced) noexcept
    {
        // Once in the list the slot is the loop's: what it held before is
        // kept here, not read back from it. Acquiring what the loop's last
        // take released makes takes() tell whether the next one took this.
        slot* head = arrived_.load(std::memory_order_relaxed);
        do {
            s->next = untag(head, unposted);
        } while (!arrived_.compare_exchange_weak(head, s, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
        replaced = head;
        return head == nullptr || (tag_of(head) & unposted) != 0;
    }

    // How many times the loop took the arrivals.
    std::uint64_t takes() const noexcept { return takes_.load(std::memory_order_acquire); }

    // After the post for arrivals that `s` headed, having replaced
    // `replaced`, failed: takes `s` back, or, when others arrived on it
    // meanwhile, marks it for the loop to pass by and returns false; their
    // post is then the caller's to try, or to leave to the next arrival.
    bool withdraw(slot* s, slot* replaced) noexcept
    {
        // No closure takes the list meanwhile, so `s` is no other slot's
        // reuse.
        slot* head = s;
        if (arrived_.compare_exchange_strong(head, replaced, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
            give_back(s);
            return true;
        }
        s->withdrawn = true;
        return false;
    }

    // After a post for what is in the list failed: the next arrival posts.
    void mark_unposted() noexcept
    {
        slot* head = arrived_.load(std::memory_order_relaxed);
        while (head &&
               !arrived_.compare_exchange_weak(head, tag(head, unposted), std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
    }

    // From the loop's thread, slots taken being still to run: true when a
    // closure must be posted for them, none being on its way, and the
    // caller is to post it.
    bool await_backlog() noexcept
    {
        slot* head = arrived_.load(std::memory_order_relaxed);
        for (;;) {
            slot* next = head;
            if (!head)
                next = tag(nullptr, awaited);
            else if (tag_of(head) & unposted)
                next = untag(head, unposted);
            else
                return false;
            if (arrived_.compare_exchange_weak(head, next, std::memory_order_acq_rel,
                                               std::memory_order_relaxed))
                return true;
        }
    }

    // From the loop's thread, in a closure of its own: takes over the post
    // that a failed one left to the next arrival (the list is tagged
    // unposted), so that the caller, on the loop, runs what it was for;
    // false when none is left.
    bool claim_unposted() noexcept
    {
        slot* head = arrived_.load(std::memory_order_relaxed);
        while (tag_of(head) & unposted) {
            if (arrived_.compare_exchange_weak(head, untag(head, unposted),
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // From the loop's thread: moves what has arrived behind the slots taken
    // and not run yet (a reducer threw), oldest first.
    void take_arrivals() noexcept
    {
        // The list holds the newest first, which becomes the last. Each
        // step waits for the slot's line from the poster's core; the rest
        // of the slot and its state are asked for meanwhile, for the runs.
        takes_.store(takes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        slot* s = untagged(arrived_.exchange(nullptr, std::memory_order_acq_rel));
        if (!s)
            return;
        slot* const newest = s;
        slot* taken = nullptr;
        while (s) {
            prefetch_for_write(s, sizeof(slot));
            s->state.prefetch();
            slot* older = untagged(s->next);
            s->next = taken;
            taken = s;
            s = older;
        }
        *backlog_end_ = taken;
        backlog_end_ = &newest->next;
    }

    // From the loop's thread: the oldest slot taken and not run, or null.
    slot* next_taken() noexcept
    {
        slot* s = backlog_;
        if (s) {
            backlog_ = s->next;
            if (!backlog_)
                backlog_end_ = &backlog_;
        }
        return s;
    }

    // From the loop's thread: whether slots taken are still to run.
    bool backlogged() const noexcept { return backlog_ != nullptr; }

    // Without the posters' lock, so a poster never waits for the loop.
    void give_back(slot* s) noexcept
    {
        empty(s);
        if (!s->pooled && !s->kept) {
            delete s;
            return;
        }
        s->next = returned_.load(std::memory_order_relaxed);
        while (!returned_.compare_exchange_weak(s->next, s, std::memory_order_release,
                                                std::memory_order_relaxed)) {
        }
    }

private:
    // Tags on the list's head, in the low bits that a slot's alignment
    // leaves free. The post for the list failed: the next arrival posts.
    static constexpr std::uintptr_t unposted = 1;
    // The list is empty, and a closure the loop posted for its slots taken
    // and not run will take what arrives.
    static constexpr std::uintptr_t awaited = 2;
    static_assert(alignof(slot) > (unposted | awaited));

    static slot* tag(slot* s, std::uintptr_t t) noexcept
    {
        return reinterpret_cast<slot*>(reinterpret_cast<std::uintptr_t>(s) | t);
    }
    static slot* untag(slot* s, std::uintptr_t t) noexcept
    {
        return reinterpret_cast<slot*>(reinterpret_cast<std::uintptr_t>(s) & ~t);
    }
    static slot* untagged(slot* s) noexcept { return untag(s, unposted | awaited); }
    static std::uintptr_t tag_of(slot* s) noexcept
    {
        return reinterpret_cast<std::uintptr_t>(s) & (unposted | awaited);
    }

    static void empty(slot* s) noexcept
    {
        s->action.reset();
        s->done = promise{};
        s->withdrawn = false;
    }

    // Empties the slots of a list and frees those from the heap.
    static void drop(slot* s) noexcept
    {
        while (s) {
            slot* next = untagged(s->next);
            empty(s);
            if (!s->pooled)
                delete s;
            s = next;
        }
    }

    // The posters'.
    alignas(cache_line) std::mutex mutex_;
    std::vector<slot> slots_;
    slot* free_ = nullptr;
    // Slots from the heap kept for reuse.
    std::size_t heap_kept_ = 0;
    // Pushed by the loop, taken whole by a poster.
    alignas(cache_line) std::atomic<slot*> returned_{nullptr};
    // Pushed by the posters, taken whole by the loop.
    alignas(cache_line) std::atomic<slot*> arrived_{nullptr};
    // The loop's own: taken from `arrived_`, oldest first, not yet run.
    alignas(cache_line) slot* backlog_ = nullptr;
    slot** backlog_end_ = &backlog_;
    std::atomic<std::uint64_t> takes_{0};
};

template <class Action, class Model, class Deps>
class store_core : public std::enable_shared_from_this<store_core<Action, Model, Deps>>
{
public:
    using effect_type = effect<Action, Deps>;
    // By reference, so that the action is not moved once more on its way in.
    using reducer_type = std::function<std::pair<Model, effect_type>(Model&&, Action&&)>;

    store_core(Model init, reducer_type reducer, std::shared_ptr<event_loop_iface> loop)
        : root_{std::make_shared<state_node<Model>>(std::move(init), true)},
          reducer_{std::move(reducer)}, loop_{std::move(loop)}
    {
    }

    // Second step of construction: the context refers to the core weakly.
    void start(Deps deps)
    {
        turn_ = std::make_shared<turn>(this->weak_from_this());
        turn_->self = turn_;
        context_.emplace(
            [weak = this->weak_from_this()](Action&& a) {
                if (auto self = weak.lock())
                    return self->dispatch(std::move(a));
                return future{};
            },
            loop_, std::move(deps));
    }

    future dispatch(Action&& action)
    {
        if (closed_.load(std::memory_order_acquire))
            return {};
        auto* slot = inbox_.take();
        future f;
        try {
            auto [p, next] = slot->state.next(*loop_);
            slot->action.emplace(std::move(action));
            slot->done = std::move(p);
            f = std::move(next);
        } catch (...) {
            inbox_.give_back(slot);
            throw;
        }
        typename inbox<Action>::slot* replaced = nullptr;
        if (!inbox_.arrive(slot, replaced))
            return f;
        const auto takes = inbox_.takes();
        try {
            post_arrivals();
        } catch (...) {
            // The loop ran it within the post (the manual loop does), and
            // what it ran threw: that leaves as any action's exception.
            if (inbox_.takes() != takes)
                throw;
            // Not posted: the action goes, and those that arrived on it
            // meanwhile get a post of their own, or the next dispatch's.
            if (!inbox_.withdraw(slot, replaced)) {
                try {
                    post_arrivals();
                } catch (...) {
                    if (inbox_.takes() == takes)
                        leave_unposted();
                }
            }
            throw;
        }
        return f;
    }

    // From the store's destructor: no action runs after it returns.
    void close()
    {
        closed_.store(true, std::memory_order_release);
        // Waits for the action under way on another thread; on this one it
        // goes on, and the drain stops after it.
        std::lock_guard wait{running_};
    }

    const context<Action, Deps>& ctx() const { return *context_; }
    const std::shared_ptr<state_node<Model>>& root() const { return root_; }

private:
    // Small enough to stay inside the task: nothing to allocate here and
    // free on the loop's thread.
    void post_arrivals()
    {
        loop_->post(task{[weak = this->weak_from_this()] {
            if (auto self = weak.lock())
                self->run_arrivals();
        }});
    }

    // Every action arrived by now, in order of dispatch; those arriving
    // meanwhile wait for the closure their first one posted, so that a
    // stream of them gathers on the loop. One whose reducer or effect throws
    // leaves the rest for a closure posted before it goes (or, when that
    // post fails too, for the next dispatch's).
    void run_arrivals()
    {
        std::lock_guard running{running_};
        if (closed_.load(std::memory_order_acquire))
            return;
        // Loops that keep what they owe for others to post: futures'
        // completions that failed for want of memory.
        loop_->post_owed();
        inbox_.take_arrivals();
        while (auto* slot = inbox_.next_taken()) {
            if (slot->withdrawn) {
                inbox_.give_back(slot);
                continue;
            }
            try {
                process(slot);
            } catch (...) {
                if (inbox_.backlogged() && inbox_.await_backlog()) {
                    try {
                        post_arrivals();
                    } catch (...) {
                        leave_unposted();
                    }
                }
                throw;
            }
            if (closed_.load(std::memory_order_acquire))
                return;
        }
    }

    // After a post for the inbox failed: the next arrival posts, and so
    // does the loop, which owes the store its turn, once it can.
    void leave_unposted() noexcept
    {
        inbox_.mark_unposted();
        loop_->owe(turn_.get());
    }

    // The turn the loop owes: a closure that takes over the post left to
    // the next arrival, unless one took it over meanwhile. It outlives the
    // core while owed.
    struct turn final : owed_post
    {
        std::weak_ptr<store_core> core;
        std::weak_ptr<turn> self;
        std::shared_ptr<turn> held;

        explicit turn(std::weak_ptr<store_core> c) : core{std::move(c)} {}
        task again() noexcept override
        {
            return task{[c = core] {
                if (auto s = c.lock(); s && s->inbox_.claim_unposted())
                    s->run_arrivals();
            }};
        }
        bool hold() noexcept override
        {
            held = self.lock();
            return held != nullptr;
        }
        std::shared_ptr<void> release() noexcept override { return std::move(held); }
    };

    void process(typename inbox<Action>::slot* slot)
    {
        // The reducer takes the action from the slot itself; the slot goes
        // back once it has, whether the reducer returned or threw.
        struct give_back
        {
            inbox<Action>& in;
            typename inbox<Action>::slot* s;
            ~give_back() { in.give_back(s); }
        } const back{inbox_, slot};
        process(std::move(*slot->action), std::exchange(slot->done, promise{}));
    }

    void process(Action&& action, const promise& done)
    {
        try {
            auto [model, eff] = reducer_(Model(root_->last()), std::move(action));
            root_->push(std::move(model));
            node_base* r = root_.get();
            propagate_and_notify(std::span{&r, 1});
            auto effect_done = eff(*context_);
            if (effect_done.valid())
                effect_done.then([done] { done(); });
            else
                done();
        } catch (...) {
            // The action's future completes all the same (a completion that
            // cannot post is owed to the loop), and the exception leaves the
            // loop; one a manual loop's continuation threw as it completed
            // gives way to the first.
            try {
                done();
            } catch (...) {
            }
            throw;
        }
    }

    std::shared_ptr<state_node<Model>> root_;
    reducer_type reducer_;
    std::shared_ptr<event_loop_iface> loop_;
    std::optional<context<Action, Deps>> context_;
    std::shared_ptr<turn> turn_;
    std::atomic<bool> closed_{false};
    // Held by the loop while it runs actions, for the destructor to wait on.
    alignas(cache_line) std::recursive_mutex running_;
    inbox<Action> inbox_;
};

} // namespace detail

template <class Action, class Model, class Deps = deps<>>
class store : public context<Action, Deps>, public reader<Model>
{
    using core = detail::store_core<Action, Model, Deps>;

public:
    using action_type = Action;
    using model_type = Model;
    using context_type = context<Action, Deps>;

    template <class Reducer, class Loop>
    store(Model init, Reducer reducer, Loop&& loop, Deps deps)
        : store{make_core(std::move(init), std::move(reducer), std::forward<Loop>(loop),
                          std::move(deps))}
    {
    }

    template <class Reducer, class Loop>
    requires std::default_initializable<Deps> store(Model init, Reducer reducer, Loop&& loop)
        : store{std::move(init), std::move(reducer), std::forward<Loop>(loop), Deps{}}
    {
    }

    store(const store&) = delete;
    store& operator=(const store&) = delete;
    virtual ~store() { core_->close(); }

    using reader<Model>::get;
    using context_type::get;

private:
    explicit store(std::shared_ptr<core> c)
        : context_type{c->ctx()}, reader<Model>{c->root()}, core_{std::move(c)}
    {
    }

    template <class Reducer, class Loop>
    static std::shared_ptr<core> make_core(Model init, Reducer reducer, Loop&& loop, Deps deps)
    {
        auto c = std::make_shared<core>(std::move(init), normalise(std::move(reducer)),
                                        detail::make_loop(std::forward<Loop>(loop)));
        c->start(std::move(deps));
        return c;
    }

    template <class Reducer> static typename core::reducer_type normalise(Reducer reducer)
    {
        using R = std::invoke_result_t<Reducer&, Model, Action>;
        if constexpr (detail::is_pair<std::remove_cvref_t<R>>::value) {
            return [r = std::move(reducer)](Model&& m, Action&& a) mutable {
                auto [model, eff] = r(std::move(m), std::move(a));
                return std::pair<Model, typename core::effect_type>{std::move(model),
                                                                    std::move(eff)};
            };
        } else {
            static_assert(std::is_convertible_v<R, Model>,
                          "a reducer returns the model, or the model and an effect");
            return [r = std::move(reducer)](Model&& m, Action&& a) mutable {
                return std::pair<Model, typename core::effect_type>{r(std::move(m), std::move(a)),
                                                                    noop};
            };
        }
    }

    std::shared_ptr<core> core_;
};

} // namespace osr::store

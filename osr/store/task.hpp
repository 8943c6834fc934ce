// A closure for an event loop: called once, moved, never copied.
//
//   osr::store::task t{[p = std::move(payload)] { use(p); }};
//   loop.post(std::move(t));
//
// A callable of up to task::room bytes that moves without throwing is kept
// inside the task; a larger one on the heap. A stream of small posts from
// another thread (a dispatch per progress message) then allocates nothing on
// the posting thread that the loop's thread would free.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace osr::store {

class task
{
public:
    static constexpr std::size_t room = 48;

    task() noexcept = default;

    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, task> &&
             std::is_invocable_v<std::decay_t<F>&>) explicit task(F&& f)
    {
        using G = std::decay_t<F>;
        if constexpr (fits<G>) {
            ::new (static_cast<void*>(room_)) G(std::forward<F>(f));
            ops_ = &inline_ops<G>;
        } else {
            ::new (static_cast<void*>(room_)) G*(new G(std::forward<F>(f)));
            ops_ = &heap_ops<G>;
        }
    }

    task(task&& other) noexcept : ops_{other.ops_}
    {
        if (ops_) {
            ops_->relocate(other.room_, room_);
            other.ops_ = nullptr;
        }
    }

    task& operator=(task&& other) noexcept
    {
        if (this != &other) {
            reset();
            if (other.ops_) {
                other.ops_->relocate(other.room_, room_);
                ops_ = std::exchange(other.ops_, nullptr);
            }
        }
        return *this;
    }

    task(const task&) = delete;
    task& operator=(const task&) = delete;

    ~task() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // Calls the callable; the task keeps it until destroyed or reset.
    void operator()() { ops_->call(room_); }

    // Destroys the callable.
    void reset() noexcept
    {
        if (ops_) {
            ops_->destroy(room_);
            ops_ = nullptr;
        }
    }

private:
    struct operations
    {
        void (*call)(void*);
        // Moves the callable from the first room into the second, which holds
        // nothing, and leaves the first holding nothing.
        void (*relocate)(void*, void*) noexcept;
        void (*destroy)(void*) noexcept;
    };

    template <class G>
    static constexpr bool fits = sizeof(G) <= room && alignof(G) <= alignof(std::max_align_t) &&
                                 std::is_nothrow_move_constructible_v<G>;

    template <class G>
    static constexpr operations inline_ops{
        [](void* p) { (*std::launder(static_cast<G*>(p)))(); },
        [](void* from, void* to) noexcept {
            G* g = std::launder(static_cast<G*>(from));
            ::new (to) G(std::move(*g));
            g->~G();
        },
        [](void* p) noexcept { std::launder(static_cast<G*>(p))->~G(); },
    };

    template <class G> static G* held(void* p) noexcept { return *std::launder(static_cast<G**>(p)); }

    template <class G>
    static constexpr operations heap_ops{
        [](void* p) { (*held<G>(p))(); },
        [](void* from, void* to) noexcept { ::new (to) G*(held<G>(from)); },
        [](void* p) noexcept { delete held<G>(p); },
    };

    alignas(std::max_align_t) unsigned char room_[room];
    const operations* ops_ = nullptr;
};

} // namespace osr::store

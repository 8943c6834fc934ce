#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace osr::util {

template <class Sig> class function_ref;

// A non-owning reference to a callable: a pointer and a call thunk, passed by
// value. Allocates nothing, so it may cross into real-time code; it must not
// outlive the callable it refers to.
template <class R, class... Args> class function_ref<R(Args...)>
{
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, function_ref> &&
             std::is_invocable_r_v<R, F&, Args...>) function_ref(F&& f)
    noexcept
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                                 std::forward<Args>(args)...);
          })
    {
    }

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

} // namespace osr::util

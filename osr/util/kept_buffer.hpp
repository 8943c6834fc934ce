#pragma once

#include <utility>

namespace osr::util {

namespace detail {
template <class T, class Tag> T& kept_slot()
{
    thread_local T slot;
    return slot;
}
} // namespace detail

// Scratch containers that a thread keeps between edits, one per Tag and type:
// taken empty but with the room it had, given back when the edit is done. An
// edit over many regions that took buffers of megabytes from the heap and
// freed them each time would have the heap hand the pages back and fault
// them in again on the next edit. A taker while another holds the buffer
// gets a fresh one; the buffer given back last is kept.
template <class T, class Tag> T take_kept()
{
    T taken = std::exchange(detail::kept_slot<T, Tag>(), T{});
    taken.clear();
    return taken;
}

template <class T, class Tag> void give_back(T buffer)
{
    detail::kept_slot<T, Tag>() = std::move(buffer);
}

} // namespace osr::util

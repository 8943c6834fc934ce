#pragma once

#include <cstdint>

namespace osr::audio {

// Conditions the audio thread cannot log itself: it counts them (lock-free)
// and the next async drain of any engine logs what is new.
enum class rt_warning {
    full_multi_buffer_reader, // a play found no idle reader and was dropped
    retired_buffers_overflow, // a reader had to release a replaced buffer itself
    closure_failed,           // a closure sent to the audio thread threw
};

void count_rt_warning(rt_warning w) noexcept;
// How many times it happened since the program started.
std::uint64_t rt_warning_count(rt_warning w) noexcept;
// Logs the warnings counted since the last call; not for the audio thread.
void log_rt_warnings();

} // namespace osr::audio

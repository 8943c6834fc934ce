#pragma once

// What the audio file units share: the block they read and write at a time,
// and error texts that still reach the caller when the heap has no room.

#include <sndfile.h>

#include <initializer_list>
#include <string_view>

namespace osr::audio::detail {

// Frames a decode reads, or an encode writes, at a time.
inline constexpr sf_count_t block_samples = 4096;

// Throws "error while <verb> file '<name>': <reason...>", built on the heap
// when it can be and in an exception of fixed size (the text cut to fit, the
// end of the name kept) when it cannot.
[[noreturn]] void throw_file_error(std::string_view verb, std::string_view name,
                                   std::initializer_list<std::string_view> reason);

} // namespace osr::audio::detail

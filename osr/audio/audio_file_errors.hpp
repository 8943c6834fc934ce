#pragma once

// What the audio file units share: the block they read and write at a time,
// and error texts that still reach the caller when the heap has no room.

#include "osr/audio/audio_file.hpp"

#include <sndfile.h>

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace osr::audio::detail {

// Frames a decode reads, or an encode writes, at a time.
inline constexpr sf_count_t block_samples = 4096;

// Throws "error while <verb> file '<name>': <reason...>", built on the heap
// when it can be and in an exception of fixed size (the text cut to fit, the
// end of the name kept) when it cannot.
[[noreturn]] void throw_file_error(std::string_view verb, std::string_view name,
                                   std::initializer_list<std::string_view> reason);

// A number's decimal digits, held without the heap.
struct decimal
{
    explicit decimal(std::uint64_t v) noexcept
        : size(static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr -
                                        digits))
    {
    }
    operator std::string_view() const noexcept { return {digits, size}; }
    char digits[20];
    std::size_t size;
};

// A decoder that could not have memory of its own (libsndfile's, a codec's
// behind it, libavcodec's): the bytes of the samples the header counts,
// where it is known.
[[noreturn]] void throw_decoder_out_of_memory(std::string_view name,
                                              std::optional<header_count> count);

// A file that ends before what its headers count, in the same words for
// every format.
[[noreturn]] void throw_cut_short(std::string_view name, const file_cut& cut);

// What every damaged file's reason begins with.
inline constexpr std::string_view cut_short_or_damaged = "the file is cut short or damaged: ";

} // namespace osr::audio::detail

#pragma once

#include <cstddef>
#include <cstdint>

// The generator's two bulk loops, each in an entry for the baseline
// instruction set and one for AVX2. The entries give the same words; the
// engine takes the wide one where the processor has it.
namespace osr::util::detail {

// Regenerates all 624 state words in place.
void refill_words_narrow(std::uint32_t* words) noexcept;
void refill_words_wide(std::uint32_t* words) noexcept;

// out[i] = temper(words[i]) for i below n.
void temper_words_narrow(const std::uint32_t* words, std::uint32_t* out, std::size_t n) noexcept;
void temper_words_wide(const std::uint32_t* words, std::uint32_t* out, std::size_t n) noexcept;

// Whether this processor runs the wide entries.
bool has_wide_words() noexcept;

} // namespace osr::util::detail

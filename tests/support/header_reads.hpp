#pragma once

// The library's own header reads over bytes in memory, each read checked to
// stay within the bytes and within the reads' block; and libsndfile's
// opening of the same bytes, to compare with.

#include "osr/audio/audio_file.hpp"
#include "osr/audio/audio_file_vio.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace osr::test {

// Copies up to n bytes of `b` from `at` on, as a file's reads do.
class checked_reads
{
public:
    explicit checked_reads(std::string_view b) : b_(b) {}

    std::size_t operator()(std::uint64_t at, char* out, std::size_t n) const
    {
        EXPECT_LE(n, audio::detail::read_block_size) << "a read of " << n << " bytes at " << at;
        if (at >= b_.size())
            return 0;
        n = std::min<std::size_t>(n, b_.size() - static_cast<std::size_t>(at));
        std::memcpy(out, b_.data() + at, n);
        return n;
    }

private:
    std::string_view b_;
};

inline std::optional<audio::detail::header_count> count_of(std::string_view b)
{
    const checked_reads reads{b};
    return audio::detail::counted_frames(reads, b.size());
}

inline std::optional<audio::detail::file_cut> cut_of(std::string_view b)
{
    const checked_reads reads{b};
    return audio::detail::cut_short(reads, b.size());
}

// How libsndfile opens the bytes: whether it does, and its frames and
// channels where it knows how many frames they hold.
struct sndfile_opening
{
    bool opened = false;
    std::optional<audio::detail::header_count> count;
};

inline sndfile_opening sndfile_count(std::string_view b)
{
    // libsndfile's Ogg reader leaks its codec state when a malformed stream
    // fails to open inside sf_open_virtual; that leak is not ours.
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler outside_our_code;
#endif
    audio::detail::memory_reader reader{b};
    SF_VIRTUAL_IO io = audio::detail::memory_reader::callbacks();
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &reader);
    if (!file)
        return {};
    sf_close(file);
    if (info.frames <= 0 || info.frames == SF_COUNT_MAX)
        return {true, std::nullopt};
    return {true, audio::detail::header_count{static_cast<std::uint64_t>(info.frames),
                                              static_cast<std::uint64_t>(info.channels)}};
}

} // namespace osr::test

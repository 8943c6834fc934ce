#pragma once

// Hash functions that shape the tries of the container tests.

#include <cstddef>
#include <cstdint>

namespace osr::persist::test_hashes {

struct identity_hash
{
    std::size_t operator()(std::uint64_t k) const { return k; }
};
// Few distinct hashes: deep tries and full collisions.
struct low_byte_hash
{
    std::size_t operator()(std::uint64_t k) const { return k & 0xff; }
};
// Hashes that differ only in the high bits: every key goes down to the
// last levels of the trie.
struct high_bits_hash
{
    std::size_t operator()(std::uint64_t k) const { return k << 56; }
};
struct mixing_hash
{
    std::size_t operator()(std::uint64_t k) const
    {
        k += 0x9e3779b97f4a7c15ull;
        k = (k ^ (k >> 30)) * 0xbf58476d1ce4e5b9ull;
        k = (k ^ (k >> 27)) * 0x94d049bb133111ebull;
        return k ^ (k >> 31);
    }
};

} // namespace osr::persist::test_hashes

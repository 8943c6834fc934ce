#pragma once

// What several files of the hash container tests share: the typed suite over
// the hash functions, values that count their comparisons and records keyed
// by a pair.

#include "tests/persist/test_hashes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace osr::persist::test_hashes {

template <class H> class map_test : public ::testing::Test
{
};
using map_hashers = ::testing::Types<identity_hash, low_byte_hash, high_bits_hash, mixing_hash>;

template <class H> class hash_transient_test : public ::testing::Test
{
};
using transient_hashers = ::testing::Types<low_byte_hash, mixing_hash>;

template <class M> std::vector<std::pair<std::uint64_t, int>> entries(const M& m)
{
    return {m.begin(), m.end()};
}

// Values that count how often they are compared.
struct counted
{
    int value = 0;
    std::shared_ptr<int> comparisons;
    bool operator==(const counted& o) const
    {
        ++*comparisons;
        return value == o.value;
    }
};

struct pick
{
    std::uint64_t region_id = 0;
    std::size_t item_index = 0;
    int track = 0;
    bool operator==(const pick&) const = default;
};
struct pick_key
{
    std::pair<std::uint64_t, std::size_t> operator()(const pick& p) const
    {
        return {p.region_id, p.item_index};
    }
};
struct pick_hash
{
    std::size_t operator()(const std::pair<std::uint64_t, std::size_t>& k) const
    {
        return k.first * 31 + k.second;
    }
};

// A value whose copy throws once armed, for the value 13: edits that copy it
// must leave the container they started from whole.
struct fragile
{
    static inline bool armed = false;
    int value = 0;
    fragile() = default;
    fragile(int v) : value(v) {}
    fragile(const fragile& o) : value(o.value)
    {
        if (armed && o.value == 13) {
            throw std::runtime_error("copy failed");
        }
    }
    fragile& operator=(const fragile&) = default;
    bool operator==(const fragile&) const = default;
};

} // namespace osr::persist::test_hashes

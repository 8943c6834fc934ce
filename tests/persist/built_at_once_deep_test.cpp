// Sets and tables built at once over the hash functions of deep tries and
// of mixed keys (see built_at_once_test.cpp).

#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/built_at_once.hpp"

#include <gtest/gtest.h>

namespace osr::persist {
namespace {

using namespace test_hashes;

using hashers = ::testing::Types<high_bits_hash, mixing_hash>;
TYPED_TEST_SUITE(built_at_once, hashers, built_hasher_names<2>);

TYPED_TEST(built_at_once, matches_inserting_one_at_a_time)
{
    expect_built_as_inserted<TypeParam>();
}

} // namespace
} // namespace osr::persist

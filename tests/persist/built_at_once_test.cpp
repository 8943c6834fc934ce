// Sets and tables built from a range at once against the same values
// inserted one at a time: the same nodes, the same order, the same later
// edits.

#include "osr/persist/set.hpp"
#include "osr/persist/table.hpp"

#include "tests/persist/built_at_once.hpp"

#include <gtest/gtest.h>

namespace osr::persist {
namespace {

using namespace test_hashes;

using hashers = ::testing::Types<identity_hash, low_byte_hash>;
TYPED_TEST_SUITE(built_at_once, hashers, built_hasher_names<0>);

TYPED_TEST(built_at_once, matches_inserting_one_at_a_time)
{
    expect_built_as_inserted<TypeParam>();
}

} // namespace
} // namespace osr::persist

/*
 * Checks that this load_txt throws std::runtime_error even on a well-formed sections line.
 */
#include "osr/format/v1/legacy_stand_in.hpp"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(legacy_stand_in, refuses_every_text)
{
    std::istringstream in("0, sections 1;\n");
    EXPECT_THROW(osr::format::v1::load_txt(in, 0), std::runtime_error);
}

} // namespace

/*
 * Defines the listed GoogleTest instances that the header declares extern.
 */
#include "tests/support/gtest_instances.hpp"

OSR_TEST_GTEST_INSTANCES();

/*
 * Expands one list of GoogleTest template instances in two ways, chosen by the prefix. With
 * extern, as at the end of this header, it declares the instances, so an including unit need not
 * make its own copies; with an empty prefix, as in the source file, it defines them. Both
 * expansions share the list, so a declared instance has a definition to link against. A type left
 * off the list still works: the unit that uses it instantiates the template itself.
 */
#pragma once

// GoogleTest's failure printers for the standard types most tests compare,
// and the set-up lookup of every plain TEST, compiled once in
// gtest_instances.cpp: every other unit would otherwise compile (and
// instrument) its own copy of each, a string stream in every printer. What a
// failure prints is unchanged.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// `prefix` is extern here and empty in the source file.
#define OSR_TEST_PRINTERS_(prefix, T) prefix template std::string testing::PrintToString(T const&)

// Serves the failure branch of EXPECT_NE, EXPECT_LT, EXPECT_LE, EXPECT_GT and EXPECT_GE; the last
// parameter is the operator's text.
#define OSR_TEST_OP_FAILURE_(prefix, T1, T2)                                                       \
    prefix template testing::AssertionResult testing::internal::CmpHelperOpFailure(                \
        const char*, const char*, T1 const&, T2 const&, const char*)

// T1 and T2 follow the order of the arguments. Where size_t is unsigned long, EXPECT_EQ(v.size(),
// 3u) finds the listed pair unsigned long, unsigned int; EXPECT_EQ(3u, v.size()) needs the reverse
// pair, which is not listed and is instantiated in the test's own unit.
#define OSR_TEST_EQ_FAILURE_(prefix, T1, T2)                                                       \
    prefix template testing::AssertionResult testing::internal::CmpHelperEQFailure(                \
        const char*, const char*, T1 const&, T2 const&)

// This is the whole comparison behind EXPECT_FLOAT_EQ and EXPECT_DOUBLE_EQ, not just its failure
// branch. It takes its operands by value, hence T and not T const& in the signature.
#define OSR_TEST_FLOAT_EQ_(prefix, T)                                                              \
    prefix template testing::AssertionResult testing::internal::CmpHelperFloatingPointEQ(          \
        const char*, const char*, T, T)

// An entry serves only the exact type, since deduction converts nothing: a string literal compared
// with EXPECT_EQ deduces as a char array, so the const char* entries serve pointers alone. The
// last entry serves tests whose parent class is testing::Test itself, not a fixture derived from
// it. It has no semicolon because the place of expansion writes one.
#define OSR_TEST_GTEST_INSTANCES(prefix)                                                           \
    OSR_TEST_PRINTERS_(prefix, bool);                                                              \
    OSR_TEST_PRINTERS_(prefix, int);                                                               \
    OSR_TEST_PRINTERS_(prefix, unsigned int);                                                      \
    OSR_TEST_PRINTERS_(prefix, long);                                                              \
    OSR_TEST_PRINTERS_(prefix, unsigned long);                                                     \
    OSR_TEST_PRINTERS_(prefix, unsigned long long);                                                \
    OSR_TEST_PRINTERS_(prefix, float);                                                             \
    OSR_TEST_PRINTERS_(prefix, double);                                                            \
    OSR_TEST_PRINTERS_(prefix, std::nullptr_t);                                                    \
    OSR_TEST_PRINTERS_(prefix, const char*);                                                       \
    OSR_TEST_PRINTERS_(prefix, const void*);                                                       \
    OSR_TEST_PRINTERS_(prefix, std::string);                                                       \
    OSR_TEST_PRINTERS_(prefix, std::vector<std::string>);                                          \
    OSR_TEST_PRINTERS_(prefix, std::vector<int>);                                                  \
    OSR_TEST_PRINTERS_(prefix, std::vector<unsigned long>);                                        \
    OSR_TEST_PRINTERS_(prefix, std::vector<float>);                                                \
    OSR_TEST_PRINTERS_(prefix, std::optional<double>);                                             \
    OSR_TEST_PRINTERS_(prefix, std::nullopt_t);                                                    \
    OSR_TEST_PRINTERS_(prefix, std::filesystem::path);                                             \
    OSR_TEST_EQ_FAILURE_(prefix, bool, bool);                                                      \
    OSR_TEST_EQ_FAILURE_(prefix, int, int);                                                        \
    OSR_TEST_EQ_FAILURE_(prefix, long, int);                                                       \
    OSR_TEST_EQ_FAILURE_(prefix, unsigned long, unsigned int);                                     \
    OSR_TEST_EQ_FAILURE_(prefix, unsigned long, unsigned long);                                    \
    OSR_TEST_EQ_FAILURE_(prefix, float, float);                                                    \
    OSR_TEST_EQ_FAILURE_(prefix, double, double);                                                  \
    OSR_TEST_EQ_FAILURE_(prefix, std::string, std::string);                                        \
    OSR_TEST_EQ_FAILURE_(prefix, std::string, const char*);                                        \
    OSR_TEST_EQ_FAILURE_(prefix, std::vector<std::string>, std::vector<std::string>);              \
    OSR_TEST_OP_FAILURE_(prefix, int, int);                                                        \
    OSR_TEST_OP_FAILURE_(prefix, unsigned long, unsigned int);                                     \
    OSR_TEST_OP_FAILURE_(prefix, unsigned long, unsigned long);                                    \
    OSR_TEST_OP_FAILURE_(prefix, float, float);                                                    \
    OSR_TEST_OP_FAILURE_(prefix, double, double);                                                  \
    OSR_TEST_FLOAT_EQ_(prefix, float);                                                             \
    OSR_TEST_FLOAT_EQ_(prefix, double);                                                            \
    prefix template struct testing::internal::SuiteApiResolver<testing::Test>

// In gtest_instances.cpp this expansion comes ahead of the defining one, the order C++ requires
// when a unit holds both.
OSR_TEST_GTEST_INSTANCES(extern);

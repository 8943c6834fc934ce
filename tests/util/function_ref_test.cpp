/*
 * Checks that a function_ref refers to its callable instead of owning it: calls reach the original
 * object, copies share it, and nothing is allocated.
 */
#include <string>

#include <gtest/gtest.h>

#include "osr/util/function_ref.hpp"
#include "tests/support/alloc_scope.hpp"

namespace {

using osr::util::function_ref;

int apply(function_ref<int(int)> f, int x)
{
    return f(x);
}

TEST(function_ref, calls_the_referenced_callable_without_allocating)
{
    int calls = 0;
    auto add = [&calls](int x) {
        ++calls;
        return x + 1;
    };
    int result = 0;
    {
        osr::test::no_alloc_scope no_alloc;
        result = apply(add, 41);
        function_ref<int(int)> copy = add;
        function_ref<int(int)> again = copy; // copies the reference, not the callable
        result += again(0);
    }
    // apply() gives 41 + 1 = 42 and again(0) adds 1.
    EXPECT_EQ(result, 43);
    EXPECT_EQ(calls, 2);

    struct counter
    {
        int n = 0;
        void operator()() { ++n; }
    } c;
    function_ref<void()> r = c;
    r();
    r();
    EXPECT_EQ(c.n, 2); // the original object, not a copy
    // The signature need only convert, and the temporary lambda lives until the full expression
    // ends, after apply() has returned.
    EXPECT_EQ(apply([](long x) { return static_cast<int>(x * 2); }, 4), 8);
}

} // namespace

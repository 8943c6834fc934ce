/*
 * Checks that a scope guard on an input stream puts back the read position, the state bits and the
 * exception mask when its block ends. The tests set up a stream, place a guard in an inner block
 * or an EXPECT_THROW body, disturb the stream there, and look at it again once the guard is gone.
 * They differ in what the guard found (a good or an already failed stream) and in how the block
 * ends: normally, by an exception, or with the guard dismissed.
 */
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "osr/format/istream_restore_guard.hpp"
#include "tests/support/failing_streambuf.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using osr::format::istream_restore_guard;

using osr::test::failing_streambuf;

TEST(istream_restore_guard, puts_back_position_state_and_mask)
{
    std::istringstream in{"0123456789"};
    in.seekg(3);
    in.exceptions(std::ios::badbit);
    {
        istream_restore_guard guard{in};
        in.exceptions(std::ios::goodbit);
        std::string rest;
        in >> rest;
        // Reading up to the end sets eofbit alone; the get after it finds no character and adds
        // failbit.
        EXPECT_TRUE(in.eof());
        in.get();
        EXPECT_TRUE(in.fail());
    }
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.exceptions(), std::ios::badbit);
    // tellg gives -1 on a failed stream, so the 3 depends on the state having been put back as
    // well as the position.
    EXPECT_EQ(in.tellg(), 3);
}

// The guard's destructor runs during unwinding here, where a second exception leaving it would end
// the program through std::terminate.
TEST(istream_restore_guard, restores_while_an_exception_passes)
{
    std::istringstream in{"abc"};
    EXPECT_THROW(
        {
            istream_restore_guard guard{in};
            in.get();
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.get(), 'a');
}

TEST(istream_restore_guard, failed_stream_stays_failed_where_it_was)
{
    std::istringstream in{"abc"};
    in.get();
    in.setstate(std::ios::failbit);
    {
        istream_restore_guard guard{in};
        // 'a' was taken before the guard was made and 'b' is taken under it, which is why the next
        // character below is 'c'.
        in.clear();
        in.get();
    }
    EXPECT_EQ(in.rdstate(), std::ios::failbit);
    in.clear();
    EXPECT_EQ(in.get(), 'c'); // the read inside the guard is not undone on a failed stream
}

// With the mask put back before the state, these would throw from the
// destructor while the stream is bad.
TEST(istream_restore_guard, buffer_that_fails_under_the_badbit_mask_restores_without_throwing)
{
    failing_streambuf buffer{2};
    std::istream in{&buffer};
    in.exceptions(std::ios::badbit);
    // With badbit in the mask, an exception thrown by a stream buffer leaves getline as it was
    // thrown instead of being turned into std::ios::failure.
    EXPECT_THROW(
        {
            istream_restore_guard guard{in};
            std::string all;
            std::getline(in, all);
        },
        std::runtime_error);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.exceptions(), std::ios::badbit);
}

TEST(istream_restore_guard, directory_opened_as_a_file_restores_without_throwing)
{
    osr::test::temp_dir dir;
    std::ifstream in{dir.path()};
    ASSERT_TRUE(in.is_open());
    in.exceptions(std::ios::badbit);
    EXPECT_THROW(
        {
            istream_restore_guard guard{in};
            in.get();
        },
        std::ios::failure);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.exceptions(), std::ios::badbit);
}

TEST(istream_restore_guard, restore_never_throws_when_the_saved_mask_meets_the_state)
{
    // A stream that failed under a failbit mask keeps both: putting that
    // mask back tests the state and would throw.
    std::istringstream failed{""};
    failed.exceptions(std::ios::failbit);
    EXPECT_THROW(failed.get(), std::ios::failure);
    ASSERT_TRUE(failed.rdstate() & std::ios::failbit);
    // Both eofbit and failbit are set by now, since the get met the end at once.
    const auto saved = failed.rdstate();
    {
        istream_restore_guard guard{failed};
        failed.exceptions(std::ios::goodbit);
        failed.clear();
    }
    EXPECT_EQ(failed.rdstate(), saved);
    EXPECT_EQ(failed.exceptions(), std::ios::failbit);

    std::istringstream bad{"x"};
    bad.exceptions(std::ios::badbit);
    {
        istream_restore_guard guard{bad};
        // The mask has to go first: setstate with badbit still in the mask would throw inside the
        // block.
        bad.exceptions(std::ios::goodbit);
        bad.setstate(std::ios::badbit);
    }
    EXPECT_TRUE(bad.good());
    EXPECT_EQ(bad.exceptions(), std::ios::badbit);
}

TEST(istream_restore_guard, dismissed_guard_leaves_the_stream_as_it_is)
{
    std::istringstream in{"abc"};
    {
        istream_restore_guard guard{in};
        in.get();
        guard.dismiss();
    }
    // A rewind by the guard would give 'a' here.
    EXPECT_EQ(in.get(), 'b');
}

} // namespace

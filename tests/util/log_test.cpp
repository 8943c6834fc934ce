/*
 * Checks which logger the library writes to and how a host program can replace or silence it. The
 * logger is shared by the whole process, so every test runs in a fixture that saves the current
 * one and restores it afterwards. Output is observed either by capturing the standard streams or
 * through a host logger that writes to a string stream.
 */
#include "osr/util/log.hpp"

#include "osr/util/random.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace osr::util {
namespace {

// Puts back the logger a test replaced, whatever the test does.
struct logger_test : ::testing::Test
{
    // Initialised when the fixture is built, before the test body can call set_logger.
    std::shared_ptr<spdlog::logger> kept = logger();
    void TearDown() override { set_logger(kept); }
};

TEST_F(logger_test, the_default_logger_is_the_librarys_own_and_writes_to_standard_error)
{
    EXPECT_EQ(logger()->name(), "osr");
    EXPECT_TRUE(logger()->should_log(spdlog::level::info));
    EXPECT_FALSE(logger()->should_log(spdlog::level::debug));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logger()->info("a line for standard error {}", 7);
    // Flushed before the capture ends, so that no buffered text is missed.
    logger()->flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("a line for standard error 7"), std::string::npos) << err;
}

TEST_F(logger_test, the_default_logger_is_not_spdlogs)
{
    EXPECT_NE(logger(), spdlog::default_logger());
    // The logger is absent from spdlog's registry, which leaves the name "osr" free for a host to
    // register.
    EXPECT_EQ(spdlog::get("osr"), nullptr);
}

TEST_F(logger_test, a_host_logger_gets_the_librarys_lines)
{
    std::ostringstream out;
    auto host = std::make_shared<spdlog::logger>(
        "host", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    // Level, then message: this produces the leading "warning" in the text searched for below.
    host->set_pattern("%l %v");
    // set_logger returns the logger it replaced.
    EXPECT_EQ(set_logger(host), kept);
    EXPECT_EQ(logger(), host);
    // The engine logs when it reads a state of zeros.
    std::string zeros;
    for (int i = 0; i < 624; ++i)
        zeros += "0 ";
    // 624 zero words and an index of 0. The temporary is built only for the line it logs.
    random_engine{zeros + "0"};
    host->flush();
    EXPECT_NE(out.str().find("warning random engine state of zeros read as the default state"),
              std::string::npos)
        << out.str();
}

TEST_F(logger_test, a_null_logger_silences_the_library)
{
    set_logger(nullptr);
    // Must stop the test on failure, because the lines below dereference the logger.
    ASSERT_NE(logger(), nullptr);
    EXPECT_FALSE(logger()->should_log(spdlog::level::critical));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logger()->error("not written anywhere");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace osr::util

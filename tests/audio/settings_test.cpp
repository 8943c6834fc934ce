/*
 * Pins the default audio settings and checks their JSON form in both directions. The writer is
 * compared as exact text, so a changed order, indent or number format fails; the reader is
 * compared as a whole object, so a member it wrongly touches fails too. Enumerators travel as
 * names, and a value without a name has to throw instead of being written.
 */
#include "osr/audio/settings.hpp"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "osr/util/json.hpp"

namespace osr::audio {
namespace {

TEST(settings, defaults)
{
    settings s;
    EXPECT_EQ(s.device, "");
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.sample_rate, 44100);
    EXPECT_EQ(s.buffer_size, 1024);
    EXPECT_EQ(s.resampling, resampling_type::fast);
    EXPECT_EQ(s.bit_depth, 16);
    EXPECT_EQ(s.compression, 0.25);
    EXPECT_EQ(s.input_device, "");
    EXPECT_EQ(s.in_channels, 2);
    EXPECT_EQ(s.system_latency, 0);
    // Fixes two enumerators' numbers, so a reordering that moves them fails here even though
    // everything still compiles.
    EXPECT_EQ(static_cast<int>(resampling_type::best), 0);
    EXPECT_EQ(static_cast<int>(error_type::file), 3);
}

TEST(settings, writer_emits_the_members_in_order_with_the_resampling_name)
{
    settings s;
    s.device = "out.wav";
    s.resampling = resampling_type::medium;
    s.system_latency = 256;
    EXPECT_EQ(to_json(s), R"({
    "device": "out.wav",
    "channels": 2,
    "sample_rate": 44100,
    "buffer_size": 1024,
    "resampling": "medium",
    "bit_depth": 16,
    "compression": 0.25,
    "input_device": "",
    "in_channels": 2,
    "system_latency": 256
})");
}

TEST(settings, writer_nests_under_a_name_in_a_larger_document)
{
    std::ostringstream out;
    {
        // The archive writes its closing brace on destruction, so the inner scope completes the
        // text before it is searched.
        cereal::JSONOutputArchive ar{out};
        ar(cereal::make_nvp("audio", settings{}));
    }
    EXPECT_NE(out.str().find("\"audio\": {\n        \"device\": \"\""), std::string::npos);
}

TEST(settings, reader_takes_members_by_name_and_keeps_absent_ones)
{
    settings s;
    s.device = "kept";
    s.channels = 6;
    // in_channels is 0 where the default is 2, so a zero in the text must count as a value and not
    // as an absent member.
    std::istringstream in(R"({"audio": {"system_latency": 64, "resampling": "best",
                                        "in_channels": 0, "unknown": true}})");
    cereal::JSONInputArchive ar{in};
    ar.setNextName("audio");
    ar.startNode();
    load(ar, s);
    ar.finishNode();
    settings expected;
    expected.device = "kept";
    expected.channels = 6;
    expected.system_latency = 64;
    expected.resampling = resampling_type::best;
    expected.in_channels = 0;
    EXPECT_EQ(s, expected);

    for (const char* text :
         {R"({"resampling": "Best"})", R"({"sample_rate": 48000.5})", R"({"device": 1})"}) {
        std::istringstream bad(text);
        cereal::JSONInputArchive bad_ar{bad};
        settings t;
        EXPECT_ANY_THROW(load(bad_ar, t)) << text;
    }
}

TEST(settings, unnamed_enum_values_throw)
{
    settings s;
    s.resampling = static_cast<resampling_type>(7);
    EXPECT_THROW(
        {
            try {
                to_json(s);
            } catch (const std::runtime_error& e) {
                // Checks the text, then rethrows so that the outer macro still sees the
                // exception's type.
                EXPECT_STREQ(e.what(), "unknown enum value");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_STREQ(name(error_type::config), "config");
    EXPECT_STREQ(name(resampling_type::best), "best");
    EXPECT_THROW(name(static_cast<error_type>(-1)), std::runtime_error);
}

} // namespace
} // namespace osr::audio

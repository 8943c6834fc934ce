/*
 * Pins the JSON form of the settings: which texts load, which are refused with which message, and
 * what the writer produces. Most cases go through from_text, which parses in memory, and compare
 * the whole result with the defaults plus an expected change. Refusals go through load_error,
 * which turns the exception into its message. Writer cases call settings_to_json and mostly read
 * the result back, so that reader and writer are held to each other. The disk is needed just for
 * the golden default file and for the paths that read_settings_file must refuse.
 */
#include "osr/model/settings/settings_file.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/file_checks.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/number_texts.hpp"
#include "tests/support/temp_dir.hpp"

namespace osr::model {
namespace {

settings from_text(const std::string& text)
{
    std::istringstream in(text);
    return settings_from_json(in);
}

// Gives the exception's message, or the marker "(loaded)" when the text is accepted. The marker is
// compared like a message, so a case that loads by mistake shows up as a plain mismatch.
std::string load_error(const std::string& text)
{
    try {
        from_text(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(loaded)";
}

// Not-a-number and the infinities never reach the store: the field keeps its
// default, with one warning for the file.
TEST(settings_file, non_finite_numbers_take_the_fields_default)
{
    struct field_t
    {
        const char* object;
        const char* key;
        std::function<double(const settings&)> get;
    };
    // The zoom is widened from float to double, which is exact, so that one getter signature
    // serves the three fields.
    const std::vector<field_t> fields{
        {"ui", "zoom", [](const settings& s) { return double{s.ui.zoom}; }},
        {"audio", "compression", [](const settings& s) { return s.audio.compression; }},
        {"recording", "user_latency_millis",
         [](const settings& s) { return s.recording.user_latency_millis; }},
    };
    const settings defaults;
    for (const auto& f : fields) {
        for (const char* word : {"NaN", "Infinity", "-Infinity"}) {
            // For the zoom and NaN this gives {"osc": {"send_port": 7}, "ui": {"zoom": NaN}}. The
            // port shows that the rest of the file is still applied when one number is dropped.
            const std::string text = std::string{"{\"osc\": {\"send_port\": 7}, \""} + f.object +
                                     "\": {\"" + f.key + "\": " + word + "}}";
            // Made anew for each text, so that the count of one below stands for this load alone.
            test::log_capture log;
            const auto s = from_text(text);
            EXPECT_EQ(f.get(s), f.get(defaults)) << text;
            EXPECT_EQ(s.osc.send_port, 7) << text;
            EXPECT_EQ(log.count("settings hold numbers that are not finite"), 1u) << log.text();
            EXPECT_TRUE(log.contains(std::string{f.object} + "." + f.key)) << log.text();
        }
    }
    // A zoom that its float cannot hold is no zoom either; the largest can.
    EXPECT_EQ(from_text(R"({"ui": {"zoom": 1e39}})").ui.zoom, 1.0f);
    // This double is exactly the largest float, so narrowing it loses nothing and it must be kept.
    EXPECT_EQ(from_text(R"({"ui": {"zoom": 3.4028234663852886e38}})").ui.zoom,
              std::numeric_limits<float>::max());
    // All three at once: one warning naming them.
    test::log_capture log;
    const auto s = from_text(R"({"ui": {"zoom": NaN}, "audio": {"compression": Infinity},
                                 "recording": {"user_latency_millis": -Infinity}})");
    EXPECT_EQ(s, defaults);
    EXPECT_EQ(log.count("settings hold numbers that are not finite"), 1u) << log.text();
}

TEST(settings_file, a_named_pipe_or_a_folder_is_refused_unread)
{
    test::temp_dir tmp;
    // Opening a pipe for reading blocks until someone opens it for writing. A reader that opened
    // the path before checking its kind would hang here instead of failing.
    test::make_fifo(tmp / "settings.json");
    std::filesystem::create_directory(tmp / "folder");
    for (const char* name : {"settings.json", "folder"}) {
        EXPECT_THAT(
            [&] { read_settings_file(tmp / name); },
            ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr("not a regular file")));
    }
}

TEST(settings_file, default_settings_are_written_byte_for_byte)
{
    const auto golden =
        test::read_text(std::string{OSR_SETTINGS_TEST_DIR} + "/default_settings.json");
    // Stops on an empty golden text, since the comparisons below would then put the blame on the
    // writer and the reader.
    ASSERT_FALSE(golden.empty());
    // A changed default, key, key order or indentation shows up here, and the golden file must
    // change along with it.
    EXPECT_EQ(settings_to_json(settings{}), golden);
    EXPECT_EQ(from_text(golden), settings{});
}

TEST(settings_file, path_is_settings_json_in_the_config_dir)
{
    // The second directory differs from the first so that a path built from the wrong one is
    // noticed.
    EXPECT_EQ(settings_file_path(app_dirs{"/c/osr", "/d"}), "/c/osr/settings.json");
}

// A text with the settings it must give. The function edits a default-constructed settings, so a
// case states just what its text changes, and an empty function means that the defaults stay as
// they are.
struct load_case
{
    const char* name;
    const char* text;
    std::function<void(settings&)> expected; // applied to the defaults
};

TEST(settings_file, loads_over_the_defaults)
{
    // An array where an object belongs counts as an object without keys; other wrong kinds are
    // refused in the next test. Ports are read as 32-bit unsigned numbers and then cut to 16 bits:
    // 70000 - 65536 = 4464, and 4294967295 has all its bits set, which leaves 65535.
    const std::vector<load_case> cases{
        {"empty object", "{}", [](settings&) {}},
        {"top-level array", "[1, 2]", [](settings&) {}},
        {"array in place of an object", R"({"audio": [], "ui": [true]})", [](settings&) {}},
        {"port keeps its low 16 bits", R"({"osc": {"recv_port": 70000}})",
         [](settings& s) { s.osc.recv_port = 4464; }},
        {"largest port text", R"({"osc": {"send_port": 4294967295}})",
         [](settings& s) { s.osc.send_port = 65535; }},
        {"integer compression", R"({"audio": {"compression": 1}})",
         [](settings& s) { s.audio.compression = 1.0; }},
        // Not a number is no compression: the default stays.
        {"not-a-number compression", R"({"audio": {"compression": NaN}})", [](settings&) {}},
        {"zoom narrowed to float", R"({"ui": {"zoom": 0.1}})",
         [](settings& s) { s.ui.zoom = 0.1f; }},
        {"64-bit sizes", R"({"audio": {"buffer_size": 9223372036854775807, "system_latency": -5}})",
         [](settings& s) {
             // 2^63 - 1 has no exact double, so a reader that went through one would round it to
             // 2^63 and miss this value.
             s.audio.buffer_size = std::numeric_limits<std::int64_t>::max();
             s.audio.system_latency = -5;
         }},
        {"keys in any order, unknown keys ignored",
         R"({"osc": {"send_addr": "10.0.0.2", "extra": [1]}, "ui": {"zoom": 2, "theme": "light"},
             "audio": {"in_channels": 0, "resampling": "best", "device": "hw:1"}, "other": 1})",
         [](settings& s) {
             s.osc.send_addr = boost::asio::ip::make_address_v4("10.0.0.2");
             // An integer text is accepted for a floating-point field. The reverse is not: 44100.0
             // is refused as a sample rate in the next test.
             s.ui.zoom = 2.0f;
             s.ui.theme = "light";
             s.audio.in_channels = 0;
             s.audio.resampling = audio::resampling_type::best;
             s.audio.device = "hw:1";
         }},
        {"enabled features", R"({"optional_features": {"enabled": ["b", "a"]}})",
         [](settings& s) {
             // The text lists b before a. The two still compare equal, so the order in the file
             // carries no meaning.
             s.optional_features.enabled = {"a", "b"};
         }},
        {"recording",
         R"({"recording": {"user_latency_millis": 12, "input_monitoring_enabled": false}})",
         [](settings& s) {
             s.recording.user_latency_millis = 12.0;
             s.recording.input_monitoring_enabled = false;
         }},
    };
    for (const auto& c : cases) {
        // Starts from fresh defaults in each round. Comparing whole settings also catches a change
        // to a field that the text does not name.
        settings expected;
        c.expected(expected);
        EXPECT_EQ(from_text(c.text), expected) << c.name;
    }
}

TEST(settings_file, refuses_wrong_kinds_and_ranges_as_a_whole)
{
    // Text that does not parse gets the same message as a value of the wrong kind such as 42,
    // because what refuses it is the check that the document is an object. In "{} {}" it is the
    // text after the first value that breaks the parse.
    const std::string not_an_object = "rapidjson internal assertion failure: IsObject()";
    // The reasons quote the conditions of rapidjson's assertions, so they tell which check failed
    // but not which key. Numbers are judged by how they are written: 44100.0 and 4.41e4 are whole,
    // yet no integer texts. The limits are those of the type read: 2147483648 is one past a 32-bit
    // int, and 4294967296 one past a 32-bit unsigned, which is why port 70000 loads while this one
    // does not.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"", not_an_object},
        {"not json", not_an_object},
        {"42", not_an_object},
        {"{} {}", not_an_object},
        {R"({"audio": "x"})", not_an_object},
        {R"({"ui": null})", not_an_object},
        {R"({"optional_features": {"enabled": "a"}})", not_an_object},
        {R"({"optional_features": {"enabled": {}}})",
         "rapidjson internal assertion failure: IsArray()"},
        // Fields read before the failure are not applied either.
        {R"({"audio": {"device": "x", "resampling": "Fast"}})", "unknown enum name"},
        {R"({"optional_features": {"enabled": ["a", "a"]}})", "duplicate items?"},
        {R"({"audio": {"sample_rate": 44100.0}})",
         "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {R"({"audio": {"sample_rate": 4.41e4}})",
         "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {R"({"audio": {"channels": 2147483648}})",
         "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
        {R"({"audio": {"buffer_size": 1.5}})",
         "rapidjson internal assertion failure: data_.f.flags & kInt64Flag"},
        {R"({"osc": {"recv_port": -1}})",
         "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
        {R"({"osc": {"recv_port": 4294967296}})",
         "rapidjson internal assertion failure: data_.f.flags & kUintFlag"},
        {R"({"ui": {"autoplay": 1}})", "rapidjson internal assertion failure: IsBool()"},
        {R"({"ui": {"theme": null}})", "rapidjson internal assertion failure: IsString()"},
        {R"({"recording": {"user_latency_millis": "5"}})",
         "rapidjson internal assertion failure: IsNumber()"},
    };
    for (const auto& [text, reason] : cases) {
        EXPECT_EQ(load_error(text), reason) << text;
    }
    // Host names are not looked up, and the dotted form needs exactly four numbers of at most 255,
    // so each of these is refused, the empty text included.
    for (const char* addr : {"localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", ""}) {
        const auto reason = load_error(std::string{R"({"osc": {"send_addr": ")"} + addr + "\"}}");
        EXPECT_NE(reason.find("Invalid argument"), std::string::npos) << addr << ": " << reason;
    }
}

TEST(settings_file, numbers_read_as_their_text_denotes)
{
    for (const auto& text : test::number_texts()) {
        SCOPED_TRACE(text);
        // "-0" is an integer text and reads as the integer 0, which has no sign, whereas strtod
        // would give -0.0. Texts such as "-0.0" are doubles and keep their sign.
        const double expected = text == "-0" ? 0.0 : std::strtod(text.c_str(), nullptr);
        const auto s = from_text(R"({"audio": {"compression": )" + text +
                                 R"(}, "ui": {"zoom": )" + text +
                                 R"(}, "recording": {"user_latency_millis": )" + text + "}}");
        // Numbers that are not finite (and a zoom past a float) keep the default.
        const settings defaults;
        const bool finite = std::isfinite(expected);
        // The size is compared before narrowing, so a double slightly above the largest float
        // counts as not fitting, even where rounding would bring it back to that float.
        const bool fits_float = finite && std::abs(expected) <= std::numeric_limits<float>::max();
        EXPECT_TRUE(test::same_double(s.audio.compression,
                                      finite ? expected : defaults.audio.compression))
            << s.audio.compression;
        EXPECT_TRUE(test::same_double(s.recording.user_latency_millis,
                                      finite ? expected : defaults.recording.user_latency_millis));
        // The expected float is made from the double and not straight from the text, since
        // rounding twice can differ from rounding once.
        EXPECT_EQ(s.ui.zoom, fits_float ? static_cast<float>(expected) : defaults.ui.zoom);
        const std::string integral = R"({"audio": {"buffer_size": )" + text + "}}";
        // An integer text may lie outside 64 bits. It is then refused, and std::stoll would throw
        // on it, so the value is compared just when the load succeeds.
        if (test::is_integer_text(text) && load_error(integral) == "(loaded)") {
            EXPECT_EQ(from_text(integral).audio.buffer_size, std::stoll(text));
        } else if (!test::is_integer_text(text)) {
            // A fraction or an exponent makes the text a double, which an integer field refuses
            // whatever its value.
            EXPECT_EQ(load_error(integral),
                      "rapidjson internal assertion failure: data_.f.flags & kInt64Flag");
        }
    }
    // The smallest 64-bit value has no positive counterpart in its type, so reading the digits
    // first as a signed number and negating them would overflow.
    EXPECT_EQ(from_text(R"({"audio": {"buffer_size": -9223372036854775808}})").audio.buffer_size,
              std::numeric_limits<std::int64_t>::min());
    // Past the exponent the grammar allows, the text is no JSON.
    EXPECT_EQ(load_error(R"({"audio": {"compression": 1e309}})"),
              "rapidjson internal assertion failure: IsObject()");
}

TEST(settings_file, strings_past_64_kib_round_trip)
{
    for (const std::string& text :
         {std::string(65535, 'a'), std::string(65536, 'b'), std::string(65537, 'c'),
          std::string(std::size_t{1} << 20, 'd'), std::string(11000, '\x01')}) {
        settings s;
        s.ui.theme = text;
        s.audio.device = text;
        // Compared inside EXPECT_TRUE so that a failure prints the length and not two settings
        // with strings of up to 1 MiB.
        EXPECT_TRUE(from_text(settings_to_json(s)) == s) << text.size();
    }
}

TEST(settings_file, value_forms)
{
    // Each piece is searched for in the whole output. A comma at its end is part of the match, so
    // 2.5 cannot pass as the start of 2.51. Whole doubles are written with a fraction, 12 as 12.0.
    // The last piece runs to the closing brace of the document, which fixes optional_features as
    // the last object and the indentation as four spaces.
    const std::vector<std::pair<std::function<void(settings&)>, std::string>> cases{
        {[](settings& s) { s.ui.zoom = 2.5f; }, R"("zoom": 2.5,)"},
        {[](settings& s) { s.recording.user_latency_millis = 12; },
         R"("user_latency_millis": 12.0,)"},
        {[](settings& s) { s.recording.user_latency_millis = -0.0; },
         R"("user_latency_millis": -0.0,)"},
        {[](settings& s) { s.audio.compression = std::nan(""); }, R"("compression": NaN,)"},
        {[](settings& s) { s.audio.compression = -INFINITY; }, R"("compression": -Infinity,)"},
        {[](settings& s) { s.audio.compression = 0.1; }, R"("compression": 0.1,)"},
        {[](settings& s) { s.audio.system_latency = -7; }, R"("system_latency": -7)"},
        {[](settings& s) { s.osc.send_addr = boost::asio::ip::make_address_v4("192.168.0.10"); },
         R"("send_addr": "192.168.0.10")"},
        {[](settings& s) { s.ui.theme = "a\"b\\c\n\x01"; }, R"("theme": "a\"b\\c\n\u0001",)"},
        {[](settings& s) { s.audio.resampling = audio::resampling_type::medium; },
         R"("resampling": "medium",)"},
        {[](settings& s) { s.optional_features.enabled = {"x"}; },
         "    \"optional_features\": {\n        \"enabled\": [\n            \"x\"\n        ]\n    "
         "}\n}"},
    };
    for (const auto& [change, expected] : cases) {
        settings s;
        change(s);
        const auto text = settings_to_json(s);
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
        // What is written reads back as the same text; a number that is not
        // finite reads back as the field's default.
        EXPECT_EQ(settings_to_json(from_text(text)),
                  std::isfinite(s.audio.compression) ? text : settings_to_json(settings{}));
    }
}

TEST(settings_file, unnamed_resampling_is_refused_by_the_writer)
{
    settings s;
    // 9 stands for a value without a name. The writer must throw, since a file with a made-up name
    // would be refused on the next load as "unknown enum name".
    s.audio.resampling = static_cast<audio::resampling_type>(9);
    try {
        settings_to_json(s);
        FAIL() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown enum value");
    }
}

TEST(settings_file, every_field_round_trips)
{
    // A field that the writer or the reader leaves out comes back as its default. A new field
    // therefore needs a value here that differs from its default, or its loss goes unnoticed.
    settings s;
    s.audio.device = "out";
    s.audio.channels = 6;
    s.audio.sample_rate = 48000;
    s.audio.buffer_size = 256;
    s.audio.resampling = audio::resampling_type::best;
    s.audio.bit_depth = 24;
    s.audio.compression = 0.75;
    s.audio.input_device = "in";
    s.audio.in_channels = 0;
    s.audio.system_latency = 128;
    // This list and the two below fill the members in the order of their declaration, so a member
    // added in between shifts the values after it.
    s.ui = {"light", 1.25f, true, true, "/songs/a.osrmelvador", true};
    s.osc = {1, 65535, boost::asio::ip::make_address_v4("0.0.0.0")};
    s.recording = {3.5, false};
    s.optional_features.enabled = {"one", "two", "three"};
    EXPECT_EQ(from_text(settings_to_json(s)), s);
}

} // namespace
} // namespace osr::model

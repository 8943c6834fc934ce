/*
 * Turns the command line into an options struct that already holds the defaults, so an argument
 * that is absent leaves its field alone. parse_options walks the arguments once, left to right,
 * and hands the value of a numeric option to parse_number. An empty result means carry on; 0 means
 * the help was printed, and 2 means an error and the usage text went to stderr. Fields set before
 * such a stop keep their new values.
 */
#pragma once

// The demo's command line, apart so that its test can parse one.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace osr::demo {

struct options
{
    std::filesystem::path out = "out";
    std::uint64_t versions = 3;
    std::uint32_t seed = 1;
};

constexpr const char* usage =
    "usage: osr_demo [--versions N] [--seed S] [--] [FOLDER]\n"
    "Renders N versions (default 3, at most 999) of the demo piece into\n"
    "FOLDER (default out/), version i seeded from the i-th draw of an\n"
    "engine seeded with S (default 1), and prints what each plays.\n"
    "Options also take their value after \"=\" (--versions=2); \"--\" ends them.\n";

// The whole text must be one decimal number that fits T. Empty text, a sign or space in front,
// trailing characters as in "3x", and overflow all give nullopt.
template <class T> std::optional<T> parse_number(std::string_view text)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Fills `o`; returns an exit status when the program should stop here.
inline std::optional<int> parse_options(int argc, const char* const* argv, options& o)
{
    const auto fail = [](const std::string& what) {
        std::fprintf(stderr, "osr_demo: %s\n%s", what.c_str(), usage);
        return 2;
    };
    bool have_folder = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && (arg == "--help" || arg == "-h")) {
            std::printf("%s", usage);
            return 0;
        }
        // "--versions N" or "--versions=N", and the same for "--seed".
        std::optional<std::string_view> inline_value;
        // The help check above sees the argument unsplit, so "--help=1" is not help: it is cut to
        // "--help" here and ends as an unknown option.
        if (const auto eq = arg.find('=');
            !options_ended && arg.starts_with("--") && eq != std::string_view::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (!options_ended && (arg == "--versions" || arg == "--seed")) {
            if (!inline_value && i + 1 >= argc)
                return fail(std::string{arg} + " needs a value");
            // The separate form consumes the next argument whatever it looks like, so "--versions
            // --" tries to read "--" as a number and fails.
            const std::string_view value = inline_value ? *inline_value : argv[++i];
            if (arg == "--versions") {
                const auto n = parse_number<std::uint64_t>(value);
                if (!n || *n < 1 || *n > 999)
                    return fail("--versions takes a whole number from 1 to 999, not \"" +
                                std::string{value} + "\"");
                o.versions = *n;
            } else {
                const auto s = parse_number<std::uint32_t>(value);
                if (!s)
                    return fail("--seed takes a whole number from 0 to 4294967295, not \"" +
                                std::string{value} + "\"");
                o.seed = *s;
            }
            continue;
        }
        // A lone "-" is too short to be an option and counts as the folder.
        if (!options_ended && arg.size() > 1 && arg[0] == '-')
            return fail("unknown option \"" + std::string{argv[i]} + "\"");
        if (have_folder)
            return fail("one output folder only, got \"" + o.out.string() + "\" and \"" +
                        std::string{arg} + "\"");
        o.out = std::string{arg};
        have_folder = true;
    }
    return std::nullopt;
}

} // namespace osr::demo

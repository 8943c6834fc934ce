// Reads arbitrary bytes as "settings.json" and as a session's "session.json".
// Any crash is a fault, and so is text that reads but does not write back to
// a text that reads as the same value.

#include "osr/model/settings/session_file.hpp"
#include "osr/model/settings/settings_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace osr::model;

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

void settings_round_trip(const std::string& text)
{
    std::optional<settings> read;
    try {
        std::istringstream in(text);
        read = settings_from_json(in);
    } catch (const std::exception&) {
        return;
    }
    // What was read has only named values: writing it cannot fail.
    const auto written = settings_to_json(*read);
    std::istringstream back(written);
    const auto again = settings_from_json(back);
    // NaN compares unequal to itself: compare the texts.
    check(settings_to_json(again) == written);
}

void session_round_trip(const std::string& text)
{
    std::optional<session_data> read;
    try {
        std::istringstream in(text);
        read = session_data_from_json(in);
    } catch (const std::exception&) {
        return;
    }
    std::istringstream back(session_data_to_json(*read));
    check(session_data_from_json(back) == *read);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    settings_round_trip(text);
    session_round_trip(text);
    return 0;
}

/*
 * Finds unused names for tracks, sections, forms and copies, and looks up or creates the tracks
 * and audio files that actions refer to. New names count up from the numbers already in use.
 * Functions that add something take the arrangement by value and return the changed one, drawing
 * identifiers from its own generator, so the order of calls decides which identifiers result.
 * Callers must carry on with the returned arrangement.
 */
#include "osr/model/arrangement/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace osr::model {

namespace detail {

std::int64_t name_counter_candidate(std::string_view name, std::string_view prefix)
{
    // A name equal to the bare prefix has no number and is turned away here too, so the digits
    // below are not empty.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
        return 0;
    }
    const auto digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
        // Digits too large for an int32 do not raise the counter, which starts at 1 in
        // find_new_name.
        return 1;
    }
    // 64-bit so that the largest int32 still counts up.
    return static_cast<std::int64_t>(value) + 1;
}

std::string numbered_name(std::string_view prefix, std::int64_t counter)
{
    // Pads to three digits without cutting longer numbers: 8 gives "008", 1000 gives "1000".
    return fmt::format("{}{:03d}", prefix, counter);
}

} // namespace detail

namespace {

// Succeeds only when the whole text is one number that fits; empty text and overflow give no
// value.
std::optional<std::int32_t> to_int32(const std::string& digits)
{
    std::int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string find_new_track_name(const arrangement& a)
{
    // With an empty prefix only names made entirely of digits count: "002" leads to "003", while
    // "Bass 7" is ignored.
    return find_new_name(a.tracks, "");
}

std::string find_new_section_name(const arrangement& a)
{
    return find_new_name(a.sections, "section ");
}

std::string find_new_form_name(const arrangement& a)
{
    if (a.forms.empty()) {
        return "form 001";
    }
    return find_new_name(a.forms, "form ");
}

namespace {

bool is_name_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '(' || c == ')' ||
           c == ' ';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A name made of letters, '_', '(', ')', spaces and digits that starts with
// one of the former and ends in digits: the length of the final digit run,
// else 0. A scan rather than a regular expression, whose backtracking
// overflows the stack on long names.
std::size_t numbered_suffix(std::string_view name)
{
    if (name.empty() || !is_name_letter(name.front()) || !is_digit(name.back())) {
        return 0;
    }
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return is_name_letter(c) || is_digit(c); })) {
        return 0;
    }
    std::size_t digits = 0;
    // Needs no bounds check, because the first character is known not to be a digit and stops the
    // scan.
    while (is_digit(name[name.size() - 1 - digits])) {
        ++digits;
    }
    return digits;
}

} // namespace

// Splits the name into a base, a starting number and a width, then counts up until the result is
// free. "Bass 01" gives "Bass ", 1 and 2, so with that name in use the first free candidate may be
// "Bass 02". `used` should contain the name itself, since the count begins at its own number.
std::string duplicate_name(const std::string& name, const persist::set<std::string>& used)
{
    std::string base;
    std::int64_t number = 2;
    std::size_t width = 0;
    if (const auto digits = numbered_suffix(name); digits > 0) {
        base = name.substr(0, name.size() - digits);
        // If the number does not fit, the digits are dropped and the defaults stay: "Take
        // 99999999999" becomes "Take 2".
        if (const auto value = to_int32(name.substr(name.size() - digits))) {
            number = *value;
            width = digits;
        }
    } else if (std::any_of(name.begin(), name.end(), [](char c) { return c < '0' || c > '9'; })) {
        base = name + " ";
    } else if (const auto value = to_int32(name)) {
        // An all-digit name has an empty base: "007" in use leads to "008".
        number = *value;
        width = name.size();
    }

    for (;; ++number) {
        // The width is a minimum, so "Bass 99" moves on to "Bass 100". The 64-bit number can pass
        // the int32 limit.
        auto candidate = fmt::format("{}{:0{}d}", base, number, width);
        if (used.count(candidate) == 0) {
            return candidate;
        }
    }
}

double get_bpm(const arrangement& a, const section& s)
{
    // A section's own tempo, when set, takes precedence over the arrangement's.
    return s.bpm.value_or(a.bpm);
}

signature get_signature(const arrangement& a, const section& s)
{
    return s.signature.value_or(a.signature);
}

std::string combine_sections_names(const arrangement& a,
                                   const persist::flex_vector<uuid_for<section>>& ids)
{
    std::string joined;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto* s = a.sections.find(ids[k]);
        // One unknown identifier abandons the whole name instead of leaving a gap in it.
        if (s == nullptr) {
            return {};
        }
        joined += s->name;
        if (k + 1 < ids.size()) {
            joined += " + ";
        }
    }
    const auto taken = [&](const std::string& candidate) {
        return std::any_of(a.sections.begin(), a.sections.end(),
                           [&](const section& s) { return s.name == candidate; });
    };
    if (!taken(joined)) {
        return joined;
    }
    // The unnumbered name counts as the first, so numbering starts at 2: "A + B", then "A + B
    // (2)".
    for (std::int64_t n = 2;; ++n) {
        auto candidate = fmt::format("{} ({})", joined, n);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

std::int64_t find_track(const arrangement& a, const uuid_for<track>& id)
{
    const auto& order = a.track_order;
    const auto it = std::find(order.begin(), order.end(), id);
    return it == order.end() ? -1 : static_cast<std::int64_t>(std::distance(order.begin(), it));
}

std::int64_t find_first_track(const arrangement& a, const persist::set<uuid_for<track>>& ids)
{
    if (ids.empty()) {
        return -1;
    }
    auto result = static_cast<std::int64_t>(a.track_order.size()) - 1;
    for (const auto& id : ids) {
        // An identifier missing from the order yields -1, which then becomes the result for the
        // whole set.
        result = std::min(result, find_track(a, id));
    }
    return result;
}

std::int64_t find_last_track(const arrangement& a, const persist::set<uuid_for<track>>& ids)
{
    if (ids.empty()) {
        return -1;
    }
    std::int64_t result = 0;
    for (const auto& id : ids) {
        result = std::max(result, find_track(a, id));
    }
    return result;
}

std::pair<arrangement, uuid_for<audio_file_tag>> get_or_add_audio(arrangement a,
                                                                  const audio_file_path& path)
{
    // A known path returns its existing identifier without a draw, so the generator stays as it
    // was and no path is added twice.
    for (const auto& [id, p] : a.audio_files) {
        if (p == path) {
            return {std::move(a), id};
        }
    }
    const auto id = util::random_uuid<audio_file_tag>(a.generator);
    // The map and the order list must change together, so that each added file appears in both.
    a.audio_files = a.audio_files.set(id, path);
    a.audio_file_order = a.audio_file_order.push_back(id);
    return {std::move(a), id};
}

arrangement add_track(arrangement a, std::size_t position, bool insert)
{
    track t;
    t.id = util::random_uuid<track>(a.generator);
    t.name = find_new_track_name(a);
    // Taken before the track is moved into the table; the order list below needs it.
    const auto id = t.id;
    a.tracks = a.tracks.insert(std::move(t));
    if (insert) {
        a.track_order = a.track_order.insert(std::min(position, a.track_order.size()), id);
    } else {
        a.track_order = a.track_order.push_back(id);
    }
    return a;
}

std::pair<arrangement, uuid_for<track>> get_or_add_track(arrangement a, std::int64_t index)
{
    if (index < 0) {
        return {std::move(a), uuid_for<track>{}};
    }
    const auto wanted = static_cast<std::size_t>(index);
    // Each round appends one track, so the loop ends: index 3 with two tracks present adds two.
    // Each addition draws an identifier, and the position argument is unused when appending.
    while (a.track_order.size() <= wanted) {
        a = add_track(std::move(a), 0, false);
    }
    const auto id = a.track_order[wanted];
    return {std::move(a), id};
}

} // namespace osr::model

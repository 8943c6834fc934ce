#pragma once

#include "osr/model/arrangement/records.hpp"
#include "osr/persist/set.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace osr::model {

namespace detail {
// Candidate counter for one name: the number after `prefix` plus one, 1 when
// the name does not match or its number does not fit in an int32, 0 when the
// name is not of the form prefix + digits.
std::int64_t name_counter_candidate(std::string_view name, std::string_view prefix);
std::string numbered_name(std::string_view prefix, std::int64_t counter);
} // namespace detail

// The prefix followed by one more than the largest number after it in use,
// at least three digits. `prefix` is taken literally.
template <class Table> std::string find_new_name(const Table& items, const std::string& prefix)
{
    std::int64_t counter = 1;
    for (const auto& item : items) {
        counter = std::max(counter, detail::name_counter_candidate(item.name, prefix));
    }
    return detail::numbered_name(prefix, counter);
}

std::string find_new_track_name(const arrangement& a);
std::string find_new_section_name(const arrangement& a);
std::string find_new_form_name(const arrangement& a);

// The name for a copy of `name` that no name in `used` has: a final number is
// counted up keeping its width ("Bass 01" -> "Bass 02"), other names get " 2".
std::string duplicate_name(const std::string& name, const persist::set<std::string>& used);

double get_bpm(const arrangement& a, const section& s);
osr::model::signature get_signature(const arrangement& a, const section& s);

// "A + B", made unique with " (n)"; empty when an identifier names no section.
std::string combine_sections_names(const arrangement& a,
                                   const persist::flex_vector<uuid_for<section>>& ids);

// Positions in track_order; -1 when absent.
std::int64_t find_track(const arrangement& a, const uuid_for<track>& id);
std::int64_t find_first_track(const arrangement& a, const persist::set<uuid_for<track>>& ids);
std::int64_t find_last_track(const arrangement& a, const persist::set<uuid_for<track>>& ids);

std::pair<arrangement, uuid_for<audio_file_tag>> get_or_add_audio(arrangement a,
                                                                  const audio_file_path& path);

// Draws the identifier, then adds a default track at `position` (when
// `insert`, clamped to the end) or at the end.
arrangement add_track(arrangement a, std::size_t position, bool insert);

// The track at `index` of track_order, appending default tracks until it
// exists; the nil identifier for a negative index.
std::pair<arrangement, uuid_for<track>> get_or_add_track(arrangement a, std::int64_t index);

} // namespace osr::model

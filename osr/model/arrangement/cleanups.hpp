#pragma once

#include "osr/model/arrangement/records.hpp"

namespace osr::model {

// Every form without the start and transition probabilities that name `id`.
persist::table<form> cleanup_section_probabilities(const persist::table<form>& forms,
                                                   const uuid_for<section>& id);

// Every form without the probabilities that name a section missing from
// `sections`; the nil identifier (end of form) is kept.
persist::table<form> cleanup_section_probabilities(const persist::table<section>& sections,
                                                   const persist::table<form>& forms);

// `ids` without the identifiers that `sections` does not hold, order kept.
persist::flex_vector<uuid_for<section>>
cleanup_section_ids(const persist::table<section>& sections,
                    const persist::flex_vector<uuid_for<section>>& ids);

// `sections` without lanes of tracks missing from `tracks`.
persist::table<section> cleanup_lanes(const persist::table<track>& tracks,
                                      const persist::table<section>& sections);

// One audio file entry per path: the smallest identifier of each path is kept
// and the regions of the others point to it.
arrangement cleanup_duplicate_files(arrangement a);

} // namespace osr::model

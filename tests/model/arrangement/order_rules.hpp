/*
 * Compares the order vectors of an arrangement with the keys of their tables and turns the outcome
 * into one gtest assertion result. Ids are compared as strings in sets, and faults are collected
 * over all four pairs before the result is built, so a single failure message covers them
 * together.
 */
#pragma once

#include "osr/model/arrangement/records.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace osr::model::testing {

// Every order vector of `a` (audio files, tracks, sections, forms) lists
// exactly the keys of its table, each once.
inline ::testing::AssertionResult orders_list_every_key_once(const arrangement& a)
{
    std::ostringstream faults;
    const auto check = [&](const char* what, const auto& order, const auto& keys) {
        std::set<std::string> listed;
        for (const auto& id : order) {
            if (!listed.insert(util::uuid_to_string(id)).second)
                faults << what << " order lists " << util::uuid_to_string(id) << " twice; ";
        }
        // The set hides repeats: an order of {1, 1} over the key 1 passes this comparison, and
        // only the failed insert above reports it.
        if (listed != keys)
            faults << what << " order has " << order.size() << " entries for " << keys.size()
                   << " keys; ";
    };
    const auto table_keys = [](const auto& table) {
        std::set<std::string> keys;
        for (const auto& item : table)
            keys.insert(util::uuid_to_string(item.id));
        return keys;
    };
    // Audio files map an id to a path and their rows have no id member, so table_keys does not fit
    // them.
    std::set<std::string> audio_keys;
    for (const auto& [id, path] : a.audio_files)
        audio_keys.insert(util::uuid_to_string(id));
    check("audio file", a.audio_file_order, audio_keys);
    check("track", a.track_order, table_keys(a.tracks));
    check("section", a.section_order, table_keys(a.sections));
    check("form", a.form_order, table_keys(a.forms));
    if (faults.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << faults.str();
}

} // namespace osr::model::testing

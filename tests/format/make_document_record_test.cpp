/*
 * Checks the way back from the document in memory to the record that gets written. One test fills
 * a document with values of several kinds and looks at what the record holds, the other plants
 * enum values that have no name and expects the conversion to fail.
 */
#include "osr/format/make_document_record.hpp"

#include "support.hpp"

#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace osr;
using namespace osr::model;

TEST(make_document_record, what_is_stored_and_what_is_not)
{
    document_t d;
    d.editor.view.last_snap = time_pos{};
    d.editor.clipboard.items = d.editor.clipboard.items.push_back(clipboard_item{});
    d.editor.timeline.ids = {util::parse_uuid<section>(test::id_text('a'))};
    cursor c;
    // The position has three parts; the index 3 and the 1.5 beats must arrive unchanged, with the
    // beats as a plain number.
    c.time = time_pos{util::parse_uuid<section>(test::id_text('b')), 3, audio::beats_t{1.5}};
    d.editor.selection = c;
    d.arrangement.master_chain.equaliser.values =
        d.arrangement.master_chain.equaliser.values.set(device::eq_param_id::hs_gain_db, 1.0);
    d.arrangement.tracks = d.arrangement.tracks.insert(track{});
    const auto r = format::make_document_record(d);
    const auto& stored = std::get<format::v8::cursor>(r.editor.selection);
    EXPECT_EQ(stored.time.index, 3u);
    EXPECT_EQ(stored.time.beats, 1.5);
    // Device parameters are enum values in memory and names in the record. The limiter, where
    // nothing was set, stores nothing rather than a list of defaults.
    EXPECT_EQ(r.arrangement.master_chain.equaliser.values.at("hs_gain_db"), 1.0);
    EXPECT_TRUE(r.arrangement.master_chain.limiter.values.empty());
    // The track was made without an id, and the conversion does not give it one.
    EXPECT_TRUE(r.arrangement.tracks.begin()->id.is_nil());
    EXPECT_EQ(r.editor.timeline.generator, d.editor.timeline.generator);
    EXPECT_EQ(r.editor.view.track_height_em, d.editor.view.track_height_em);
}

TEST(make_document_record, a_value_without_a_name_fails)
{
    document_t d;
    // Names are written in place of numbers, so a value outside the named ones cannot be stored.
    // The second document has its bad value in another enum and nothing else wrong, so each error
    // has one cause.
    d.editor.view.follow = static_cast<follow_mode>(3);
    EXPECT_EQ(test::error_of([&] { format::make_document_record(d); }), "unknown enum value");
    document_t e;
    e.arrangement.master_chain.limiter.values = e.arrangement.master_chain.limiter.values.set(
        static_cast<device::limiter_param_id>(13), 1.0);
    EXPECT_EQ(test::error_of([&] { format::make_document_record(e); }), "unknown enum value");
}

} // namespace

/*
 * Checks the interface status and the queries over the application's state: what is visible, what
 * is current, which format version applies and whether there are unsaved changes. The history is
 * built through its own update with the effects dropped, while previews and document cache entries
 * are written straight into the state, so no store, worker or file is needed. The dirty tests vary
 * the two sides that is_dirty weighs, the current document and what the cache knows of its path.
 * The last test instead checks where narrower actions land once converted to the application's
 * action.
 */
#include "osr/model/app/app_queries.hpp"
#include "osr/model/arrangement/actions.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/arrangement/tracks.hpp"
#include "osr/model/editor/region_edit_actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace osr::model;
using namespace std::chrono_literals;

const history_time t0{std::chrono::seconds{1'000'000}};

// The history's own update is called with an empty audio cache and its effect is dropped, so
// unlike the application's reducer this leaves the document cache and status alone.
history record(history h, recordable_action a, history_time t)
{
    return update(std::move(h), record_action{std::move(a), t}, audio_cache{}).first;
}

edit_action bpm(double value)
{
    return arrangement_action{change_bpm_action{value, {}}};
}

// Only the history is filled. No path and no cached document exist, so nothing here can count as
// saved.
melvador_app new_document()
{
    melvador_app app;
    app.history = record(app.history, clear_action{osr::util::random_engine{7}}, t0);
    return app;
}

melvador_app loaded_document(const std::string& path)
{
    melvador_app app;
    document_t doc;
    doc.arrangement = initial_arrangement(osr::util::random_engine{3});
    // The version 9.1.0 is deliberately not the latest, 10.0.0, so a query that fell back to the
    // latest would be noticed.
    doc.version = osr::format::version{9, 1, 0};
    app.history = record(app.history, loaded_action{path, doc}, t0);
    // The same document goes into the history and under its path in the cache. Both are needed for
    // a clean start, because the one is compared with the other.
    app.document_cache.documents = app.document_cache.documents.set(path, doc);
    return app;
}

// --- interface status ----------------------------------------------------

TEST(app_status, each_action_replaces_its_own_field_alone)
{
    // The fields are set away from what a cleared status would hold, so an action that reset one
    // it does not own would show.
    status s;
    s.preview = preview_t{initial_arrangement(osr::util::random_engine{1}), editor{}};
    s.playing = true;
    s.viewport_width = 10;
    s.viewport_height = 20;
    s.disable_keep_selection_in_view = true;

    auto w = update(s, update_viewport_width_status_action{-3});
    EXPECT_EQ(w.viewport_width, -3); // no range check
    // With the width put back, comparing the whole status proves that no other field changed.
    w.viewport_width = s.viewport_width;
    EXPECT_EQ(w, s);

    auto h = update(s, update_viewport_height_status_action{0});
    EXPECT_EQ(h.viewport_height, 0);
    EXPECT_EQ(h.viewport_width, 10);
    EXPECT_TRUE(h.preview);

    EXPECT_FALSE(update(s, update_playing_status_action{false}).playing);
    EXPECT_FALSE(update(s, update_disable_keep_selection_in_view_status_action{false})
                     .disable_keep_selection_in_view);
    auto cleared = update(s, update_preview_status_action{});
    EXPECT_FALSE(cleared.preview);
    EXPECT_TRUE(cleared.playing);

    // Clearing a preview that is not there must change nothing.
    EXPECT_EQ(update(status{}, update_preview_status_action{}), status{});
    const preview_t other{initial_arrangement(osr::util::random_engine{2}), editor{}};
    EXPECT_EQ(update(s, update_preview_status_action{other}).preview, other);
}

// --- queries -----------------------------------------------------------------

TEST(app_queries, a_default_state_is_empty_and_clean)
{
    const melvador_app app;
    EXPECT_FALSE(is_dirty(app));
    EXPECT_EQ(current_file_format_version(app), latest_document_version());
    EXPECT_EQ(latest_document_version(), (osr::format::version{10, 0, 0}));
    EXPECT_EQ(visible_arrangement(app), arrangement{});
    // With no history entries there is no current one to read, and the query gives an empty
    // arrangement instead of failing.
    EXPECT_EQ(current_arrangement(app), arrangement{});
    EXPECT_FALSE(app.status.preview);
    EXPECT_TRUE(app.history.entries.empty());
    EXPECT_TRUE(app.audio_cache.entries.empty());
    const auto doc = current_document(app);
    EXPECT_TRUE(doc.saved_with_melvador_version.empty());
    EXPECT_EQ(doc.version, latest_document_version());
}

TEST(app_queries, a_preview_changes_what_is_visible_not_what_is_current)
{
    auto app = new_document();
    // The seed 99 differs from the document's 7, so the previewed arrangement cannot be mistaken
    // for the current one.
    auto shown = initial_arrangement(osr::util::random_engine{99});
    shown.meta.track_title = "preview";
    editor e;
    e.view.offset_x = 12;
    app.status.preview = preview_t{shown, e};

    EXPECT_EQ(visible_arrangement(app), shown);
    EXPECT_EQ(visible_editor(app), e);
    EXPECT_EQ(visible_meta(app).track_title, "preview");
    EXPECT_EQ(current_arrangement(app), current_arrangement(app.history));
    EXPECT_EQ(current_editor(app), app.history.editor);
    // The document built for saving takes the current arrangement, so a preview on show is never
    // written to a file.
    EXPECT_EQ(current_document(app).arrangement, current_arrangement(app.history));
}

TEST(app_queries, the_file_format_version_is_the_cached_documents)
{
    const auto app = loaded_document("/d/song.osr");
    EXPECT_EQ(current_file_format_version(app), (osr::format::version{9, 1, 0}));
    EXPECT_EQ(current_document(app).version, (osr::format::version{9, 1, 0}));

    auto loading = app;
    // A loading entry replaces the document and carries no version of its own, so the query falls
    // back to the latest one.
    loading.document_cache.documents =
        loading.document_cache.documents.set("/d/song.osr", document_data_loading{});
    EXPECT_EQ(current_file_format_version(loading), latest_document_version());
}

TEST(app_queries, a_new_document_is_dirty_while_undo_can_reach_its_start)
{
    auto app = new_document();
    EXPECT_FALSE(is_dirty(app));
    // Two seconds after the start the edit becomes an entry of its own, which gives undo a step to
    // take back.
    app.history = record(app.history, bpm(99), t0 + 2s);
    EXPECT_TRUE(is_dirty(app));
    app.history = update(app.history, undo_action{}, audio_cache{}).first;
    EXPECT_FALSE(is_dirty(app));
}

// Content that no file holds is unsaved even where undo cannot go back:
// an edit merged into the new document's own entry, or a history cleared
// after edits.
TEST(app_queries, an_unsaved_document_with_content_is_dirty)
{
    auto merged = new_document();
    // An edit 300 ms after the start merges into the first entry. The tempo is then 99 with one
    // entry and nothing to undo, so a dirty check based on undo alone would miss it.
    merged.history = record(merged.history, bpm(99), t0 + 300ms);
    ASSERT_EQ(merged.history.entries.size(), 1u);
    EXPECT_FALSE(can_undo(merged.history));
    EXPECT_TRUE(is_dirty(merged));

    auto cleared = new_document();
    cleared.history = record(cleared.history, bpm(99), t0 + 2s);
    // Clearing the history keeps the edited state as the single entry, so the change of tempo
    // survives while the way back to the start is gone.
    cleared.history = update(cleared.history, clear_history_action{}, audio_cache{}).first;
    ASSERT_EQ(cleared.history.entries.size(), 1u);
    EXPECT_TRUE(is_dirty(cleared));

    // A restored working copy that was never saved.
    melvador_app restored;
    document_t doc;
    doc.arrangement = initial_arrangement(osr::util::random_engine{5});
    restored.history = record(restored.history, restored_action{"", doc, std::nullopt}, t0);
    EXPECT_TRUE(is_dirty(restored));
}

TEST(app_queries, a_loaded_document_is_dirty_while_it_differs_from_the_cached_one)
{
    auto app = loaded_document("/d/song.osr");
    EXPECT_FALSE(is_dirty(app));
    app.history = record(app.history, bpm(99), t0 + 2s);
    EXPECT_TRUE(is_dirty(app));
    // Undoing returns to content equal to the cached document, and that equality is what makes it
    // clean.
    app.history = update(app.history, undo_action{}, audio_cache{}).first;
    EXPECT_FALSE(is_dirty(app));

    // Adding a track and removing it again advances the identifier generator.
    app.history = record(app.history, arrangement_action{add_track_action{}}, t0 + 4s);
    // The new track's id is made by the action, so it is read back from the end of the order
    // before the track can be removed.
    const auto added = current_arrangement(app.history).track_order.back();
    app.history = record(app.history, arrangement_action{remove_track_action{added}}, t0 + 6s);
    EXPECT_EQ(current_arrangement(app.history).tracks.size(),
              current_arrangement(loaded_document("/d/song.osr").history).tracks.size());
    // The same number of tracks is not enough: the generator is part of the arrangement that is
    // compared, so the document still differs from the loaded one.
    EXPECT_TRUE(is_dirty(app));
}

TEST(app_queries, dirty_while_saving_compares_with_the_document_being_saved)
{
    auto app = loaded_document("/d/song.osr");
    app.history = record(app.history, bpm(99), t0 + 2s);
    auto saving = app;
    // The document being saved has the tempo 99, the same as the current one, so the edit counts
    // as taken care of. Moving on to 98 makes the two differ again.
    saving.document_cache.documents = saving.document_cache.documents.set(
        "/d/song.osr", document_data_saving{current_document(app)});
    EXPECT_FALSE(is_dirty(saving));
    saving.history = record(saving.history, bpm(98), t0 + 4s);
    EXPECT_TRUE(is_dirty(saving));
}

// A failed save leaves the file as it was, so the changes are still unsaved.
TEST(app_queries, a_failed_save_leaves_the_document_dirty)
{
    auto app = loaded_document("/d/song.osr");
    app.history = record(app.history, bpm(99), t0 + 2s);
    // The failed entry still carries the document it tried to write, which equals the current one.
    // Comparing with it would wrongly call the document clean, so a save error must not be used as
    // the saved state.
    app.document_cache.documents = app.document_cache.documents.set(
        "/d/song.osr", document_data_save_error{"disk full", current_document(app)});
    EXPECT_TRUE(is_dirty(app));
}

// A load of the document's own path that runs or failed proves nothing saved:
// the edits are measured against what the path last loaded or saved well, and
// without such a state the document is dirty.
TEST(app_queries, a_load_that_runs_or_failed_never_makes_a_document_clean)
{
    const auto loaded = loaded_document("/d/song.osr");
    auto edited = loaded;
    edited.history = record(edited.history, bpm(99), t0 + 2s);
    // The document is copied out of the cache before the loop overwrites that path in its own
    // copies of the state.
    const document_t as_loaded =
        std::get<document_t>(*loaded.document_cache.documents.find("/d/song.osr"));
    // None of these three states holds a document to compare with, so the answer has to come from
    // last_good.
    for (const document_data& d :
         {document_data{document_data_none{}}, document_data{document_data_loading{}},
          document_data{document_data_load_error{"bad"}}}) {
        for (const bool known : {false, true}) {
            SCOPED_TRACE(known ? "last loaded state known" : "nothing loaded well");
            // Each pass works on a fresh copy, so no cache entry carries over. Three states, with
            // and without a last good one, for both documents make twelve cases.
            for (auto app : {loaded, edited}) {
                app.document_cache.documents = app.document_cache.documents.set("/d/song.osr", d);
                if (known)
                    app.document_cache.last_good =
                        app.document_cache.last_good.set("/d/song.osr", as_loaded);
                // A loaded document has one entry, and the edit two seconds later adds a second.
                const bool was_edited = app.history.entries.size() > 1;
                // Only the unedited document with a known last good state is clean. The same
                // document without that state is dirty, since nothing shows that it matches the
                // file.
                EXPECT_EQ(is_dirty(app), was_edited || !known) << d.index();
            }
        }
    }
}

} // namespace

// --- the player's and the remote control's actions in the editor's store ----

// A player or the OSC service built over the editor's store dispatches its
// narrow actions through the store as they are: edits of the arrangement
// must become recorded edits (undoable), playback parameters and the played
// timeline editor state, the audio cache its own.
TEST(app_actions, the_narrow_actions_of_the_player_and_the_remote_land_where_the_editors_do)
{
    // Opens the nested variants layer by layer, from history action to recordable action to edit,
    // and gives the index of the innermost one. A different kind at any layer gives no value, so a
    // misplaced action fails the comparison instead of throwing.
    const auto recorded_family = [](const melvador_app_action& a) -> std::optional<std::size_t> {
        const auto* h = std::get_if<history_action>(&a.value);
        const auto* r = h ? std::get_if<recordable_action>(&h->value) : nullptr;
        const auto* e = r ? std::get_if<edit_action>(&r->value) : nullptr;
        if (!e)
            return std::nullopt;
        return e->value.index();
    };
    // Editor actions sit directly below the history action, without the recordable layer, so a
    // match here also shows that the action was not wrapped as a recorded edit.
    const auto editor_alternative = [](const melvador_app_action& a) -> std::optional<std::size_t> {
        const auto* h = std::get_if<history_action>(&a.value);
        const auto* e = h ? std::get_if<editor_action>(&h->value) : nullptr;
        if (!e)
            return std::nullopt;
        return e->index();
    };
    constexpr std::size_t arrangement_family = 0, regions_family = 1;
    // The conversion from the narrow action to the application's action happens in passing the
    // argument, and that conversion is what these checks test.
    EXPECT_EQ(recorded_family(timeline_action{clear_timeline_action{}}), arrangement_family);
    EXPECT_EQ(recorded_family(track_pair_action{{}, track_action{change_gain_action{0.5f}}}),
              arrangement_family);
    EXPECT_EQ(recorded_family(edit_regions_action{}), regions_family);
    constexpr std::size_t params = 2, played_timeline = 3;
    // The assertions tie the indices 2 and 3 to their types, so reordering the variant stops the
    // build instead of leaving the checks below to compare the wrong alternatives.
    static_assert(std::is_same_v<std::variant_alternative_t<params, editor_action_variant>,
                                 playback_params_action>);
    static_assert(std::is_same_v<std::variant_alternative_t<played_timeline, editor_action_variant>,
                                 timeline_state_action>);
    EXPECT_EQ(editor_alternative(playback_params_action{set_start_time_action{1.0}}), params);
    EXPECT_EQ(editor_alternative(timeline_state_action{}), played_timeline);
    // The audio cache's action must stay at the top level, outside the history, so it can be
    // neither recorded nor undone.
    const melvador_app_action audio = audio_cache_action{};
    EXPECT_TRUE(std::holds_alternative<audio_cache_action>(audio.value));
}

/*
 * Drives the editor application's reducer with actions and checks the state it returns and, for
 * loading and saving, what the returned effect dispatches. Tests of state alone go through helpers
 * that drop the effect, while the others keep both halves and run the effect against a recording
 * context, which applies nothing. Documents start from a clear action with a fixed seed, and
 * recorded edits carry explicit times, because edits close together can merge into one history
 * entry. Where an effect hands work to the pool, the test must settle the workers before reading
 * what was dispatched.
 */
#include "osr/model/app/app_queries.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/util/archive.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Times are given relative to this fixed point, so whether edits merge does not depend on the
// clock.
const history_time t0{std::chrono::seconds{1'000'000}};

std::pair<melvador_app, melvador_app_effect> apply(melvador_app app, melvador_app_action a)
{
    return update(std::move(app), std::move(a));
}

// The effect is thrown away, so work it would start, such as loading audio, never runs. Use apply
// when the effect matters.
melvador_app dispatch(melvador_app app, melvador_app_action a)
{
    return update(std::move(app), std::move(a)).first;
}

melvador_app record(melvador_app app, recordable_action a, history_time t)
{
    return dispatch(std::move(app), history_action{record_action{std::move(a), t}});
}

// The fixed seed gives the same arrangement in each run. Its entry is stamped t0, and later edits
// are recorded from t0 + 2s on so that they become entries of their own.
melvador_app new_document()
{
    return record(melvador_app{}, clear_action{osr::util::random_engine{7}}, t0);
}

edit_action bpm(double value)
{
    return arrangement_action{change_bpm_action{value, {}}};
}

history_action select_time(const melvador_app& app, double seconds)
{
    const auto track = current_arrangement(app).track_order.at(0);
    return editor_action{
        selection_action{select_time_point_action{track, osr::model::seconds{seconds}, true}}};
}

class app_reducer : public osr::test::temp_dir_test
{
protected:
    osr::test::settling_workers workers;

    // The parent folders are made first because tests ask for files in folders that do not exist
    // yet. The tone is short, 0.02 s at 32000 Hz or 640 frames, to keep loading quick.
    std::string wav(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        osr::test::write_audio_file(path, osr::test::make_sine(440, 0.02, 32000, 1));
        return path.string();
    }
};

TEST_F(app_reducer, file_actions_leave_the_state_and_ask_the_document_cache)
{
    const auto app = new_document();
    for (const melvador_app_action& a :
         {melvador_app_action{load_action{"/d/a.osr"}},
          melvador_app_action{load_from_bundle_content_action{"b", {}}},
          melvador_app_action{save_action{"/d/c.osr"}},
          melvador_app_action{save_current_session_action{}}}) {
        auto [next, effect] = apply(app, a);
        // The reducer itself must change nothing: the request to load or save exists only in the
        // effect until that is run.
        EXPECT_EQ(next.document_cache, app.document_cache);
        EXPECT_EQ(next.history.entries.size(), app.history.entries.size());
        EXPECT_EQ(current_arrangement(next), current_arrangement(app));
        EXPECT_FALSE(effect.is_noop()) << a.value.index();
    }

    osr::test::recording_context rec{workers};
    // Running the effect by hand shows the request it sends to the document cache, and since the
    // context only records, no file at this path is needed.
    apply(app, load_action{"/d/a.osr"}).second(rec.ctx());
    const auto asked = rec.dispatched_of<document_cache_action>();
    ASSERT_EQ(asked.size(), 1u);
    const auto& load = std::get<load_document_action>(asked[0]);
    EXPECT_EQ(load.path, "/d/a.osr");
    EXPECT_EQ(load.location, document_location{document_location_none{}});

    // A save writes the current document; without the folders it still
    // saves, taking recordings from the temporary folder alone.
    osr::test::recording_context no_dirs{workers};
    apply(app, save_action{"/d/c.osr"}).second(no_dirs.ctx());
    const auto bare = no_dirs.dispatched_of<document_cache_action>();
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(std::get<save_document_action>(bare[0]).recording_dirs.size(), 1u);
    osr::test::recording_context with_dirs{workers,
                                           app_dirs{tmp.path().string(), tmp.path().string()}};
    apply(app, save_action{"/d/c.osr"}).second(with_dirs.ctx());
    const auto saves = with_dirs.dispatched_of<document_cache_action>();
    ASSERT_EQ(saves.size(), 1u);
    const auto& save = std::get<save_document_action>(saves[0]);
    EXPECT_EQ(save.path, "/d/c.osr");
    EXPECT_EQ(save.document, current_document(app));
}

TEST_F(app_reducer, a_preview_shows_the_history_action_without_applying_it)
{
    auto app = new_document();
    const auto a = wav(tmp / "a.wav");
    app = record(app, arrangement_action{add_audio_action{a}}, t0 + 2s);
    ASSERT_EQ(app.audio_cache.entries.size(), 1u); // reconciled: the new file loads
    // The undo returns to the first entry, which has no audio files, so the cache is emptied. The
    // redo previewed below can then be seen to bring the file back.
    app = dispatch(app, history_action{undo_action{}});
    EXPECT_TRUE(app.audio_cache.entries.empty());

    // Entries and position are kept from before the preview, since a real redo would move the
    // position from 0 to 1.
    const auto before = app.history.entries;
    const auto position = app.history.position;
    auto [next, effect] = apply(app, preview_action{redo_action{}});
    EXPECT_EQ(next.history.position, position);
    EXPECT_EQ(next.history.entries.size(), before.size());
    EXPECT_EQ(current_arrangement(next), current_arrangement(app));
    ASSERT_TRUE(next.status.preview);
    // Entry 0 is the new document and entry 1 the added audio, so the previewed redo must show
    // entry 1 while the position stays on 0.
    EXPECT_EQ(next.status.preview->first, app.history.entries[1].arrangement);
    EXPECT_EQ(visible_arrangement(next), app.history.entries[1].arrangement);
    // The preview's audio loads while it is shown.
    EXPECT_EQ(next.audio_cache.entries.size(), 1u);
    EXPECT_FALSE(effect.is_noop());

    // A recordable edit as a preview changes the history no more.
    auto edited = dispatch(next, preview_action{recordable_action{bpm(61)}});
    EXPECT_EQ(edited.history.entries.size(), before.size());
    EXPECT_EQ(edited.status.preview->first.bpm, 61);

    // The action without a value clears the preview. The current entry uses no audio, so the file
    // loaded for the preview leaves the cache with it.
    auto hidden = dispatch(edited, status_action{update_preview_status_action{}});
    EXPECT_FALSE(hidden.status.preview);
    EXPECT_TRUE(hidden.audio_cache.entries.empty());
}

TEST_F(app_reducer, playback_follows_the_selection_only_while_stopped)
{
    auto app = new_document();
    // The start time is written straight into the state, so a later 0 can only have come from the
    // selection at 0 seconds.
    app.history.editor.player.start_time = 5;

    auto stopped = dispatch(app, select_time(app, 0));
    EXPECT_EQ(stopped.history.editor.player.start_time, 0);

    auto playing = dispatch(app, status_action{update_playing_status_action{true}});
    playing = dispatch(playing, select_time(playing, 0));
    // The selection has moved to 0, but the start time keeps its 5 because playback is on.
    EXPECT_EQ(playing.history.editor.player.start_time, 5);
    // Stopping takes the selection up even though it did not change now.
    playing = dispatch(playing, status_action{update_playing_status_action{false}});
    EXPECT_EQ(playing.history.editor.player.start_time, 0);
}

TEST_F(app_reducer, the_view_follows_the_selection_unless_switched_off)
{
    auto app = new_document();
    app = dispatch(app, status_action{update_viewport_width_status_action{800}});
    app = dispatch(app, status_action{update_viewport_height_status_action{600}});
    // The offset is set by hand to a value far from the start, so following a selection at 0
    // seconds has to change it, and an unchanged 5000 means that the view did not follow.
    app.history.editor.view.offset_x = 5000;

    auto followed = dispatch(app, select_time(app, 0));
    EXPECT_NE(followed.history.editor.view.offset_x, 5000);

    auto off =
        dispatch(app, status_action{update_disable_keep_selection_in_view_status_action{true}});
    off = dispatch(off, select_time(off, 0));
    EXPECT_EQ(off.history.editor.view.offset_x, 5000);
}

// The editor's own timeline changes become one undoable entry per gesture.
TEST_F(app_reducer, timeline_changes_in_the_editor_are_recorded_as_gesture_steps)
{
    auto app = new_document();
    // Starting a gesture gives the timeline a gesture id that is not nil. Both expansions below
    // happen under that id, which is what joins them in one history entry.
    app = dispatch(
        app, history_action{editor_action{timeline_state_action{new_timeline_gesture_action{}}}});
    ASSERT_FALSE(app.history.editor.timeline.gesture.is_nil());
    const auto entries = app.history.entries.size();
    // Expands the editor's timeline to the given time with repetition on, as an editor action
    // rather than a recorded one, so any history entry that appears was made by the reducer.
    const auto grow = [](melvador_app a, double s) {
        timeline_generation_options repeat;
        repeat.repeat = true;
        return dispatch(std::move(a),
                        history_action{editor_action{timeline_state_action{
                            expand_timeline_action{osr::model::seconds{s}, repeat}}}});
    };
    app = grow(app, 60);
    ASSERT_GT(app.history.editor.timeline.ids.size(), 1u);
    ASSERT_EQ(app.history.entries.size(), entries + 1);
    // This reference is good only until app is assigned again, so the checks after the second
    // expansion fetch the last entry anew.
    const auto& entry = app.history.entries.back();
    EXPECT_EQ(entry.actions.size(), 1u);
    EXPECT_EQ(entry.actions[0].index(), 1u); // a gesture step
    EXPECT_EQ(entry.gesture, app.history.editor.timeline.gesture);
    EXPECT_EQ(current_arrangement(app).timeline.ids, app.history.editor.timeline.ids);

    app = grow(app, 120);
    // The expansion to 120 seconds adds a second action to the same entry instead of a new entry,
    // so one undo takes back the whole gesture.
    EXPECT_EQ(app.history.entries.size(), entries + 1);
    EXPECT_EQ(app.history.entries.back().actions.size(), 2u);
    EXPECT_EQ(current_arrangement(app).timeline.ids, app.history.editor.timeline.ids);
}

TEST_F(app_reducer, save_and_collect_relinks_what_lies_outside_the_document_folder)
{
    const auto doc_dir = tmp / "song";
    fs::create_directories(doc_dir);
    const auto outside = wav(tmp / "elsewhere" / "out.wav");
    const auto inside = wav(doc_dir / "audio" / "in.wav");
    auto app = new_document();
    app = record(app, arrangement_action{add_audio_action{outside}}, t0 + 2s);
    app = record(app, arrangement_action{add_audio_action{inside}}, t0 + 4s);
    // The order follows the two additions: ids[0] is the file outside the document's folder and
    // ids[1] the one already inside it.
    const auto ids = current_arrangement(app).audio_file_order;
    ASSERT_EQ(ids.size(), 2u);
    workers.settle();

    const auto path = (doc_dir / "song.osr").string();
    auto [next, effect] = apply(app, save_and_collect_audio_action{path});
    EXPECT_EQ(current_arrangement(next), current_arrangement(app)); // history untouched
    // The cache follows the copies only once the save that names them is in.
    const auto collected = (fs::canonical(doc_dir) / "collected" / "out.wav").string();
    EXPECT_EQ(next.audio_cache, app.audio_cache);

    osr::test::recording_context rec{workers, app_dirs{tmp.path().string(), tmp.path().string()}};
    effect(rec.ctx());
    // The collecting runs on the pool, so the save request is complete in the recorder only after
    // the workers have settled.
    ASSERT_TRUE(workers.settle());
    const auto saves = rec.dispatched_of<document_cache_action>();
    ASSERT_EQ(saves.size(), 1u);
    const auto& saved = std::get<save_document_action>(saves[0]).document.arrangement;
    // Only the outside file is pointed at its copy in "collected". The inside one keeps its path,
    // even though it lies in a subfolder.
    EXPECT_EQ(saved.audio_files.at(ids[0]), collected);
    EXPECT_EQ(saved.audio_files.at(ids[1]), inside);
    // This context never runs the save: the copy goes again.
    EXPECT_FALSE(fs::exists(collected));

    // A file inside a bundle is collected under its entry name.
    const auto bundle = tmp / "b.osrmelvador";
    {
        auto archive = osr::util::zip_archive::open(bundle.string(), ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("audio/x.wav", "entry bytes");
        // The archive must be closed before it is used, since libzip writes the file on closing.
        archive.close();
    }
    // A bundled file is named by the prefix "bundle:", the archive's path, a colon and the entry's
    // name.
    const std::string bundled = "bundle:" + bundle.string() + ":audio/x.wav";
    auto with_bundle = record(app, arrangement_action{add_audio_action{bundled}}, t0 + 6s);
    // Index 2 is the third file, after the outside and inside ones that app already holds.
    const auto bundle_id = current_arrangement(with_bundle).audio_file_order.at(2);
    workers.settle();
    auto [collecting, collect] = apply(with_bundle, save_and_collect_audio_action{path});
    osr::test::recording_context rec2{workers, app_dirs{tmp.path().string(), tmp.path().string()}};
    collect(rec2.ctx());
    ASSERT_TRUE(workers.settle());
    const auto bundle_saves = rec2.dispatched_of<document_cache_action>();
    ASSERT_EQ(bundle_saves.size(), 1u);
    // The entry's own folder is kept below "collected", so audio/x.wav becomes
    // collected/audio/x.wav.
    EXPECT_EQ(std::get<save_document_action>(bundle_saves[0])
                  .document.arrangement.audio_files.at(bundle_id),
              (fs::canonical(doc_dir) / "collected" / "audio" / "x.wav").string());

    // A document folder that does not exist: nothing is collected, and the
    // save is asked for as a plain save is, to refuse with its own reason.
    auto [unchanged, refuse] =
        apply(app, save_and_collect_audio_action{(tmp / "nowhere" / "x.osr").string()});
    EXPECT_EQ(unchanged.audio_cache, app.audio_cache);
    osr::test::recording_context rec3{workers, app_dirs{tmp.path().string(), tmp.path().string()}};
    refuse(rec3.ctx());
    ASSERT_TRUE(workers.settle());
    const auto plain = rec3.dispatched_of<document_cache_action>();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(std::get<save_document_action>(plain[0]).document.arrangement.audio_files,
              current_arrangement(app).audio_files);
    // Collecting reports nothing itself, so the user would not get two messages for one refused
    // save.
    EXPECT_TRUE(rec3.dispatched_of<messenger_action>().empty());
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

// A save's result arriving after further edits must not take them back.
TEST_F(app_reducer, edits_made_while_saving_survive_the_saved_entry)
{
    const std::string path = "/d/song.osr";
    auto app = new_document();
    app = record(app, bpm(90), t0 + 2s);
    // This copy keeps the tempo 90 while the history moves on to 80, so the two can be told apart
    // when the save's result arrives.
    const auto sent = current_document(app); // what the save writes
    app = record(app, bpm(80), t0 + 4s);     // an edit while it runs
    const auto entries = app.history.entries.size();
    // The cache is set as if the save had finished, because is_dirty measures the current document
    // against what the cache holds for its path.
    app.document_cache.documents = app.document_cache.documents.set(path, sent);

    // Same path: nothing is reverted.
    auto same = app;
    // The current entry is given the path by hand, which makes the later result a save to the
    // document's own file.
    same.history.entries = same.history.entries.update(same.history.position, [&](snapshot s) {
        s.file_path = path;
        return s;
    });
    same = record(same, saved_action{path, sent}, t0 + 4500ms);
    EXPECT_EQ(current_arrangement(same).bpm, 80);
    // The result comes only 500 ms after the last edit, so it may or may not add an entry. The
    // check asks only that none is lost.
    EXPECT_GE(same.history.entries.size(), entries);
    EXPECT_TRUE(is_dirty(same));

    // Another path: a root for it that holds the current state.
    auto other = record(app, saved_action{path, sent}, t0 + 6s);
    // The saved document has the tempo 90, so finding 80 under the new path shows that the root
    // was built from the current state and not from what was written.
    EXPECT_EQ(current_arrangement(other).bpm, 80);
    EXPECT_EQ(current_file_path(other.history), path);
    EXPECT_EQ(describe(other.history.entries.back().actions[0], current_arrangement(other)),
              "File saved as: " + path);
    EXPECT_TRUE(is_dirty(other));
    other = dispatch(other, history_action{recordable_action{bpm(90)}});
    // Setting the tempo back to 90 makes the content equal to the saved document again. Clean
    // therefore depends on content, not on having made no edits since the save.
    EXPECT_FALSE(is_dirty(other));

    // Paths the save moved (recordings) reach the current arrangement.
    const auto with_audio =
        record(app, arrangement_action{add_audio_action{"/tmp/rec/take.wav"}}, t0 + 8s);
    const auto id = current_arrangement(with_audio).audio_file_order.at(0);
    auto moved = current_document(with_audio);
    // The moved document differs from the current one in this path alone, so the relinking below
    // can be seen by itself.
    moved.arrangement.audio_files = moved.arrangement.audio_files.set(id, "/d/recordings/take.wav");
    auto relinked = record(with_audio, saved_action{path, moved}, t0 + 10s);
    EXPECT_EQ(current_arrangement(relinked).audio_files.at(id), "/d/recordings/take.wav");
    EXPECT_EQ(current_arrangement(relinked).bpm, 80);
}

} // namespace

/*
 * Checks the player's update by itself, then a player store whose effects run on a real thread
 * pool. The reducer cases look at both results of a step: the next state and whether any work
 * follows from it. The store cases put documents and audio into a temporary directory, dispatch,
 * and join the pool before reading the state, since loading goes on there after the dispatch.
 * Loaded documents come from piece, which moves the transport off its reset values so that a reset
 * can be told from a value carried over.
 */
#include "osr/model/app/player_app.hpp"

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/store/store.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/workers.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

audio_file_id aid(std::uint64_t n)
{
    // The second part of the id stays zero, so two ids differ by n alone.
    return {n, 0};
}

// A piece of one form with its section laid out, the transport moved away
// from its start and one track soloed.
document_t piece(std::uint32_t seed, float gain)
{
    document_t d;
    d.arrangement = initial_arrangement(osr::util::random_engine{seed});
    d.arrangement.master_gain = gain;
    d.editor.player.start_time = 3.0;
    d.editor.player.loop_start_time = 2.0;
    d.editor.player.loop_duration = 1.0;
    d.editor.player.loop_enabled = true;
    d.editor.player.dynamic = true;
    // The insert returns a new set, so its result has to be assigned back. Taking the id from
    // track_order makes the solo name a track the arrangement has.
    d.editor.player.solo = d.editor.player.solo.insert(d.arrangement.track_order[0]);
    return d;
}

document_t with_audio(document_t d, audio_file_id id, std::string path)
{
    d.arrangement.audio_files = d.arrangement.audio_files.set(id, std::move(path));
    return d;
}

std::pair<player_app, player_app_effect> step(player_app app, player_app_action a)
{
    // The app arrives by value, so a caller that passes an lvalue keeps its old state to compare
    // with the result.
    return update(std::move(app), std::move(a));
}

// --- the reducer on its own --------------------------------------------------

TEST(player_app_reducer, a_loaded_document_replaces_the_piece_and_keeps_the_players_gain)
{
    player_app app;
    // The player's 0.3 differs from the document's 0.9, so the gain check below shows which one
    // survived.
    app.arrangement.master_gain = 0.3f;
    const auto doc = piece(7, 0.9f);
    // Installed whoever asked for it.
    auto [next, effect] =
        step(app, document_cache_action{load_document_ok_action{"/any/song.osrmelvador", doc}});
    EXPECT_EQ(next.file_path.get(), "/any/song.osrmelvador");
    EXPECT_EQ(next.arrangement.master_gain, 0.3f);
    EXPECT_EQ(next.arrangement.id, doc.arrangement.id);
    EXPECT_EQ(next.arrangement.sections, doc.arrangement.sections);
    // The timeline is laid out afresh: no section yet, in step with the state.
    EXPECT_TRUE(next.arrangement.timeline.ids.empty());
    EXPECT_TRUE(next.timeline_state.ids.empty());
    EXPECT_EQ(next.timeline_state.form, doc.arrangement.current_form);
    // The document's start of 3.0, loop start of 2.0 and loop length of 1.0 give way to 0, 0 and
    // 8, and both flags drop from true to false. Solo and mute are the parts of the player state
    // taken from the document.
    const auto& p = next.playback_params;
    EXPECT_EQ(p.start_time, 0.0);
    EXPECT_EQ(p.loop_start_time, 0.0);
    EXPECT_EQ(p.loop_duration, 8.0);
    EXPECT_FALSE(p.loop_enabled);
    EXPECT_FALSE(p.dynamic);
    EXPECT_EQ(p.solo, doc.editor.player.solo);
    EXPECT_EQ(p.mute, doc.editor.player.mute);
    // The cache entry is a variant; after a failed load the same slot holds a
    // document_data_load_error instead.
    EXPECT_TRUE(std::holds_alternative<document_t>(
        *next.document_cache.documents.find("/any/song.osrmelvador")));
    // The same audio files (none): no audio work.
    EXPECT_TRUE(effect.is_noop());
}

TEST(player_app_reducer, new_audio_files_start_loading_in_the_same_call)
{
    // The path need not exist: the effect is returned but not run here, so the test sees just the
    // new cache entry and that there is work to do.
    const auto doc = with_audio(piece(7, 1.0f), aid(1), "/nowhere/a.wav");
    auto [next, effect] =
        step(player_app{}, document_cache_action{load_document_ok_action{"/s", doc}});
    ASSERT_NE(next.audio_cache.entries.find(aid(1)), nullptr);
    EXPECT_EQ(next.audio_cache.entries.find(aid(1))->path, "/nowhere/a.wav");
    EXPECT_FALSE(effect.is_noop());

    // Actions that leave the map as it is start nothing more.
    auto [gain, gain_effect] = step(next, change_master_gain_action{0.5f});
    EXPECT_TRUE(gain_effect.is_noop());
    EXPECT_EQ(gain.audio_cache, next.audio_cache);

    // A document without them forgets them.
    auto [other, other_effect] =
        step(next, document_cache_action{load_document_ok_action{"/t", piece(8, 1.0f)}});
    EXPECT_TRUE(other.audio_cache.entries.empty());
    (void)other_effect;
}

TEST(player_app_reducer, the_gain_action_changes_the_gain_alone)
{
    player_app app;
    app.arrangement = initial_arrangement(osr::util::random_engine{3});
    app.file_path = std::string{"/x"};
    auto [next, effect] = step(app, change_master_gain_action{0.25f});
    EXPECT_TRUE(effect.is_noop());
    // Comparing with a full copy that differs in one field catches a change to any other compared
    // part of the app.
    auto expected = app;
    expected.arrangement.master_gain = 0.25f;
    EXPECT_EQ(next, expected);
}

TEST(player_app_reducer, only_arrangement_edits_apply)
{
    player_app app;
    app.arrangement = initial_arrangement(osr::util::random_engine{3});
    // An edit_action can carry more than arrangement edits; this kind is dropped without a state
    // change or an effect.
    auto [same, none] = step(app, edit_action{edit_regions_action{}});
    EXPECT_TRUE(none.is_noop());
    EXPECT_EQ(same, app);

    auto [renamed, effect] =
        step(app, edit_action{arrangement_action{change_track_title_action{"Night"}}});
    EXPECT_TRUE(effect.is_noop());
    EXPECT_EQ(renamed.arrangement.meta.track_title, "Night");
}

TEST(player_app_reducer, the_arrangements_timeline_follows_the_laid_out_sections)
{
    auto [app, e0] =
        step(player_app{}, document_cache_action{load_document_ok_action{"/s", piece(11, 1.0f)}});
    // Nothing laid out, nothing written back.
    auto [same, e1] = step(
        app, timeline_state_action{set_timeline_generator_action{osr::util::random_engine{5}}});
    EXPECT_EQ(same.arrangement.timeline, app.arrangement.timeline);

    auto [grown, e2] = step(same, timeline_state_action{expand_timeline_action{seconds{60.0}, {}}});
    // Without this check the comparison of ids below would also pass on two empty lists.
    ASSERT_FALSE(grown.timeline_state.ids.empty());
    EXPECT_EQ(grown.arrangement.timeline.ids, grown.timeline_state.ids);
    EXPECT_TRUE(e2.is_noop());
    (void)e0;
    (void)e1;
}

TEST(player_app_reducer, a_new_piece_replaces_arrangement_and_timeline_only)
{
    auto [app, e0] =
        step(player_app{}, document_cache_action{load_document_ok_action{"/s", piece(11, 1.0f)}});
    // Gives the messenger some content, so that a reset to an empty one would show up below.
    app.messenger.messages = app.messenger.messages.push_back(message{0, "kept", {}, {}, 0.0f, {}});
    const osr::util::random_engine generator{42};
    auto [fresh, effect] = step(app, clear_action{generator});
    EXPECT_TRUE(effect.is_noop());
    // The expected piece is built from the same generator value that the action carried, so the
    // two must match.
    const auto expected = initial_arrangement(generator);
    EXPECT_EQ(fresh.arrangement.id, expected.id);
    EXPECT_EQ(fresh.arrangement.timeline, expected.timeline);
    EXPECT_EQ(fresh.timeline_state.ids, expected.timeline.ids);
    // The timeline state is rebuilt with the generator the app already had, not with the one in
    // the action, which goes into the arrangement.
    EXPECT_EQ(fresh.timeline_state,
              initial_timeline(app.timeline_state.generator, expected, expected.timeline.ids));
    EXPECT_EQ(fresh.messenger, app.messenger);
    EXPECT_EQ(fresh.document_cache, app.document_cache);
    EXPECT_EQ(fresh.playback_params, app.playback_params);
    EXPECT_EQ(fresh.file_path, app.file_path);
    (void)e0;
}

TEST(player_app_reducer, alternatives_follow_the_index_order)
{
    // Pins the order of the alternatives: 11 in all, with edit_action last at index 10. Adding,
    // removing or moving one changes the count or shifts an index, and code that relies on the
    // numbers has to follow.
    EXPECT_EQ(std::variant_size_v<player_app_action_variant>, 11u);
    EXPECT_EQ(player_app_action{load_action{}}.value.index(), 1u);
    EXPECT_EQ(player_app_action{clear_action{}}.value.index(), 2u);
    EXPECT_EQ(player_app_action{change_master_gain_action{}}.value.index(), 9u);
    EXPECT_EQ(player_app_action{edit_action{}}.value.index(), 10u);
}

// --- a player store with a real pool ------------------------------------------

class player_store_test : public osr::test::temp_dir_test
{
protected:
    // The order of these three members matters: the store is built from the reference, which needs
    // the pool, and destruction runs in reverse, so the pool outlives the store.
    osr::util::thread_pool_workers pool{2};
    osr::util::workers& workers = pool;
    std::unique_ptr<osr::test::player_store> s = osr::test::make_player_store(workers);

    const player_app& settle()
    {
        // Work still running on the pool could change the state, so it has to end first. Each test
        // calls this once, after its last dispatch.
        pool.join();
        return s->get();
    }
};

TEST_F(player_store_test, loading_a_file_installs_it_and_decodes_its_audio)
{
    osr::test::write_audio_file(tmp / "a.wav", osr::test::make_sine(440, 0.05, 32000, 1));
    const auto path = (tmp / "song.osrmelvador").string();
    (void)save_document(path, with_audio(piece(5, 0.9f), aid(1), (tmp / "a.wav").string()), {},
                        document_location_none{});
    // Set before the load and unlike the saved 0.9, so the later check proves that the player's
    // gain wins.
    s->dispatch(change_master_gain_action{0.4f});
    s->dispatch(load_action{path});
    const auto& app = settle();
    EXPECT_EQ(app.file_path.get(), path);
    EXPECT_EQ(app.arrangement.master_gain, 0.4f);
    EXPECT_EQ(app.arrangement.audio_files.at(aid(1)), (tmp / "a.wav").string());
    ASSERT_NE(find_audio(app.audio_cache, aid(1)), nullptr);
    EXPECT_EQ(find_audio(app.audio_cache, aid(1))->sample_rate(), 32000);
    // The saved document had this flag on, so the transport reset also holds for a load through
    // the store.
    EXPECT_FALSE(app.playback_params.dynamic);
    EXPECT_TRUE(app.messenger.messages.empty()); // the activity was dismissed
}

TEST_F(player_store_test, a_failed_load_changes_nothing_but_the_cache_and_the_messages)
{
    // Starts from a generated piece, so that a failed load which cleared the arrangement would be
    // noticed.
    s->dispatch(clear_action{osr::util::random_engine{9}});
    const auto before = s->get();
    const auto path = (tmp / "missing.osrmelvador").string();
    s->dispatch(load_action{path});
    const auto& app = settle();
    EXPECT_EQ(app.arrangement, before.arrangement);
    EXPECT_EQ(app.timeline_state, before.timeline_state);
    EXPECT_EQ(app.playback_params, before.playback_params);
    EXPECT_EQ(app.file_path, before.file_path);
    // Stops the test before the index below when the list is empty. A count of one also shows that
    // no activity notice is left beside the error.
    ASSERT_EQ(app.messenger.messages.size(), 1u);
    EXPECT_EQ(app.messenger.messages[0].text, "Could not load document: " + path);
    EXPECT_TRUE(
        std::holds_alternative<document_data_load_error>(*app.document_cache.documents.find(path)));
}

TEST_F(player_store_test, bundle_bytes_load_under_their_name_with_their_audio)
{
    osr::test::write_audio_file(tmp / "x.wav", osr::test::make_sine(440, 0.05, 22050, 1));
    // The audio path is relative and equals the name of the archive entry added below, which links
    // the document to its sound.
    const auto doc = with_audio(piece(5, 1.0f), aid(2), "audio/x.wav");
    const auto zip = (tmp / "b.zip").string();
    {
        auto archive = osr::util::zip_archive::open(zip, ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("audio/x.wav", osr::test::read_bytes(tmp / "x.wav"));
        archive.add_bytes(bundle_document_entry, save_document_content(doc));
        // libzip writes the entries out on close, so this has to come before read_bytes takes the
        // archive's content.
        archive.close();
    }
    // The name is no path on disk: the document comes from the bytes in the box, and the name
    // becomes the file path.
    s->dispatch(load_from_bundle_content_action{
        "demo song", osr::persist::box<std::string>{osr::test::read_bytes(zip)}});
    const auto& app = settle();
    EXPECT_EQ(app.file_path.get(), "demo song");
    EXPECT_EQ(app.arrangement.id, doc.arrangement.id);
    ASSERT_NE(find_audio(app.audio_cache, aid(2)), nullptr);
    EXPECT_EQ(find_audio(app.audio_cache, aid(2))->sample_rate(), 22050);
    EXPECT_TRUE(
        app.messenger.messages.empty()); // no notice for the disk lookups the bundle superseded
}

} // namespace

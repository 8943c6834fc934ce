// The editor application end to end: a store on the manual loop over a real
// worker pool, driven only by dispatching actions, as a host drives it.

#include "osr/format/load_document.hpp"
#include "osr/format/save_document.hpp"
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
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records stamped well after the load's own (wall clock) time never merge into it.
const history_time t0{std::chrono::system_clock::now() + std::chrono::hours{1}};

// The label comes from the newest action of an entry, described against that entry's own
// arrangement. Each entry must hold at least one action, because size() - 1 on an empty list would
// wrap around.
std::vector<std::string> labels(const history& h)
{
    std::vector<std::string> out;
    for (const auto& entry : h.entries)
        out.push_back(describe(entry.actions[entry.actions.size() - 1], entry.arrangement));
    return out;
}

// The order of the members matters: workers is built before the store that uses it and destroyed
// after it, and tmp already exists in the base class when the paths are put together.
class app_store : public osr::test::temp_dir_test
{
protected:
    osr::test::settling_workers workers;
    std::unique_ptr<osr::test::app_store> store = osr::test::make_app_store(
        workers, app_dirs{(tmp / "config").string(), (tmp / "data").string()});

    // Waits for the pool to settle before reading, so the result includes what the workers sent
    // back. The tests read each returned reference before they dispatch again, and call
    // store->get() afresh after that.
    const melvador_app& run(melvador_app_action a)
    {
        store->dispatch(std::move(a));
        EXPECT_TRUE(workers.settle());
        return store->get();
    }

    // The time is passed in rather than taken from the clock, so a test decides how far apart its
    // records lie.
    const melvador_app& edit(edit_action e, history_time t)
    {
        return run(history_action{record_action{std::move(e), t}});
    }

    // A bundle of one audio file and a document that plays it.
    std::string fixture_bundle()
    {
        // The rate of 32000 is what the opening test reads back from the audio cache, which shows
        // that the sound came out of the bundle.
        const auto wav = tmp / "a.wav";
        osr::test::write_audio_file(wav, osr::test::make_sine(440, 0.05, 32000, 1));
        document_t d;
        d.arrangement = initial_arrangement(osr::util::random_engine{11});
        // This path has to equal the entry name used for the archive below, as it is the only link
        // between the document and its sound.
        d.arrangement = update(std::move(d.arrangement), add_audio_action{"audio/a.wav"});
        d.arrangement.meta.track_title = "Fixture";
        const auto bundle = (tmp / "fixture.osrmelvador").string();
        auto archive = osr::util::zip_archive::open(bundle, ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("audio/a.wav", osr::test::read_bytes(wav));
        archive.add_bytes(bundle_document_entry, save_document_content(d));
        // libzip writes the archive when it is closed, so the close has to come before the path is
        // handed to a load.
        archive.close();
        return bundle;
    }
};

// The history grows as a tree: entry 0 is the load, entry 1 sets 91 and entry 2 sets 92, both
// hanging from entry 0. The steps walk between them and end with a save that starts a new root.
TEST_F(app_store, open_edit_undo_branch_redo_and_save)
{
    const auto bundle = fixture_bundle();
    const auto& opened = run(load_action{bundle});

    ASSERT_EQ(opened.history.entries.size(), 1u);
    EXPECT_EQ(labels(opened.history), std::vector<std::string>{"File loaded: " + bundle});
    EXPECT_EQ(current_arrangement(opened).meta.track_title, "Fixture");
    // The id is taken from the arrangement and looked up in the cache, so this also checks that
    // both use the same id.
    const auto audio_id = current_arrangement(opened).audio_file_order.at(0);
    ASSERT_NE(find_audio(opened.audio_cache, audio_id), nullptr);
    EXPECT_EQ(find_audio(opened.audio_cache, audio_id)->sample_rate(), 32000);
    EXPECT_FALSE(is_dirty(opened));
    EXPECT_TRUE(opened.messenger.messages.empty());

    // Edit, undo, edit again: the second edit opens a branch.
    const auto bpm = [](double v) -> edit_action {
        return arrangement_action{change_bpm_action{v, {}}};
    };
    // Taken before the edit, while the store still holds the loaded arrangement. labels() later
    // describes the same action against the entry's arrangement, and both texts must agree.
    const auto first_label = describe(recordable_action{bpm(91)}, current_arrangement(opened));
    edit(bpm(91), t0 + 2s);
    EXPECT_TRUE(is_dirty(store->get()));
    run(history_action{undo_action{}});
    EXPECT_FALSE(is_dirty(store->get()));
    const auto& branched = edit(bpm(92), t0 + 4s);
    // Undo moves the position but drops nothing, so the entry for 91 is still there beside the one
    // for 92, and both name entry 0 as their way back.
    ASSERT_EQ(branched.history.entries.size(), 3u);
    EXPECT_EQ(branched.history.entries[1].undo_index, 0u);
    EXPECT_EQ(branched.history.entries[2].undo_index, 0u);
    const auto l = labels(branched.history);
    EXPECT_EQ(l[1], first_label);
    EXPECT_EQ(l[2], describe(recordable_action{bpm(92)}, branched.history.entries[0].arrangement));

    // Redo follows the newest branch, and the older one after a jump to it.
    run(history_action{undo_action{}});
    EXPECT_EQ(run(history_action{redo_action{}}).history.position, 2u);
    EXPECT_EQ(current_arrangement(store->get()).bpm, 92);
    // Jumping to entry 1 makes its branch the one last visited, so undo to 0 and redo now lead to
    // 1 where the same steps led to 2 before.
    run(history_action{jump_action{1}});
    run(history_action{undo_action{}});
    EXPECT_EQ(store->get().history.position, 0u);
    EXPECT_EQ(run(history_action{redo_action{}}).history.position, 1u);
    EXPECT_EQ(current_arrangement(store->get()).bpm, 91);

    // Save as a plain document: a root entry for the new path, not dirty.
    const auto saved_path = (tmp / "saved.osr").string();
    const auto& saved = run(save_action{saved_path});
    // Asserted first because the next check dereferences the result of the lookup.
    ASSERT_TRUE(saved.document_cache.documents.find(saved_path));
    EXPECT_TRUE(
        std::holds_alternative<document_t>(*saved.document_cache.documents.find(saved_path)));
    EXPECT_EQ(current_file_path(saved.history), saved_path);
    EXPECT_EQ(labels(saved.history).back(), "File saved as: " + saved_path);
    EXPECT_FALSE(can_undo(saved.history));
    EXPECT_FALSE(is_dirty(saved));
    EXPECT_TRUE(fs::exists(saved_path));
    EXPECT_TRUE(saved.messenger.messages.empty());
}

TEST_F(app_store, failures_become_messages)
{
    // All failures here go to one store, so the notices pile up and each step looks at the next
    // index: 0, then 1, then 2.
    const auto missing = (tmp / "missing.osr").string();
    const auto& failed = run(load_action{missing});
    ASSERT_EQ(failed.messenger.messages.size(), 1u);
    EXPECT_EQ(failed.messenger.messages[0].kind, message_notice);
    EXPECT_EQ(failed.messenger.messages[0].text, "Could not load document: " + missing);
    EXPECT_TRUE(failed.history.entries.empty());

    // A save into a folder that is a file fails, and the document stays dirty.
    run(history_action{recordable_action{clear_action{osr::util::random_engine{3}}}});
    // The failed load left the history empty, so the clear above provides a document, and this
    // edit gives it a change that is not saved.
    edit(arrangement_action{change_bpm_action{77, {}}}, t0 + 10s);
    // With a regular file in the place of the parent folder, no file can be created at the path
    // below.
    osr::test::write_bytes(tmp / "file", "x");
    const auto bad = (tmp / "file" / "song.osr").string();
    const auto& unsaved = run(save_action{bad});
    ASSERT_EQ(unsaved.messenger.messages.size(), 2u);
    EXPECT_EQ(unsaved.messenger.messages[1].text, "Could not save document: " + bad);
    EXPECT_TRUE(is_dirty(unsaved));

    // An audio file that does not decode: a notice without id.
    osr::test::write_bytes(tmp / "noise.wav", "not audio");
    const auto& noisy =
        edit(arrangement_action{add_audio_action{(tmp / "noise.wav").string()}}, t0 + 20s);
    ASSERT_EQ(noisy.messenger.messages.size(), 3u);
    EXPECT_EQ(noisy.messenger.messages[2].text,
              "Could not load audio file: " + (tmp / "noise.wav").string());
    EXPECT_TRUE(noisy.messenger.messages[2].id.empty());

    run(messenger_action{dismiss_all_action{}});
    EXPECT_TRUE(store->get().messenger.messages.empty());
}

} // namespace

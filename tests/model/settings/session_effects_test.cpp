/*
 * Dispatches session actions to a store whose workers only queue their tasks, so a test can look
 * at the state before and after the file work. A save sets busy, writes the document copy and the
 * record into the current session's folder, and then ends; a restore reads the last session's
 * record and either starts or is refused. Cleanup works within the dispatch. Results are judged by
 * the files under the temporary folder, the log text and the sequence of action indexes in seen,
 * where 0 is a save, 1 a restore, 4 the end of a save or record and 6 a refusal.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osr/format/save_document.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/settings/session_file.hpp"
#include "tests/model/settings/session_fixture.hpp"
#include "tests/support/current_folder.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/queued_workers.hpp"

namespace osr::model::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using osr::test::names_in;
using osr::test::read_text;
using osr::test::write_text;

session_data record_of(const fs::path& dir)
{
    std::istringstream in(read_text(dir / "session.json"));
    return session_data_from_json(in);
}

class session_effects : public session_test
{
protected:
    // Nothing runs until run_one or run_all is called, which makes pending a reliable count of the
    // tasks a dispatch created.
    osr::test::queued_workers pool;
    session_params params{session_id{}, session_a}; // nothing to restore, saving into a

    // Records hold the absolute path of the copy, so comparisons need the same form.
    fs::path doc_of(session_id id) const
    {
        return fs::absolute(session_dir(id) / "document.osrmelvador");
    }

    // Saves with a store of its own; returns the state afterwards.
    session save(const std::string& path, std::optional<document_t> doc, recorded_takes takes = {})
    {
        // A new store for each save carries no state over, so whatever a second save knows about
        // the first it has found on disk.
        auto s = make_store(pool, params);
        s->dispatch(save_session_action{path, std::move(doc), std::move(takes)});
        // The reducer sets busy at the dispatch, before the task has run; a save that was skipped
        // would already fail here.
        EXPECT_TRUE(s->get().busy);
        pool.run_all();
        return s->get();
    }

    // A user's document file, with `text`.
    fs::path user_file(const std::string& text, const std::string& name = "song.osrmelvador")
    {
        fs::create_directories(tmp / "songs");
        write_text(tmp / "songs" / name, text);
        return tmp / "songs" / name;
    }
};

TEST_F(session_effects, save_is_skipped_without_a_new_current_session)
{
    // In the first row this run has no session to save into; in the second it would write over the
    // very session it could still restore.
    for (const session_params p :
         {session_params{session_b, session_id{}}, session_params{session_b, session_b}}) {
        auto s = make_store(pool, p);
        s->dispatch(save_session_action{"", document_t{}});
        EXPECT_FALSE(s->get().busy);
        EXPECT_EQ(pool.pending(), 0u);
    }
    // A skipped save still reports its end, so each row gives a 0 and then a 4 with no task
    // between them.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 4, 0, 4}));
    EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST_F(session_effects, document_without_a_path_is_written_with_its_own_location)
{
    const auto after = save("", document_t{});
    EXPECT_FALSE(after.busy);
    EXPECT_EQ(seen_count(4), 1u);
    const auto doc = doc_of(session_a);
    // An empty path stays empty as the original, and the backup path names the copy itself.
    EXPECT_EQ(record_of(session_dir(session_a)),
              (session_data{util::uuid_to_string(session_a), "", doc.string()}));
    EXPECT_EQ(read_text(session_dir(session_a) / "session.json"),
              session_data_to_json({util::uuid_to_string(session_a), "", doc.string()}));
    EXPECT_TRUE(log.contains("info success saving session document: " + doc.string()));
    EXPECT_TRUE(log.contains("info success saving session: " +
                             fs::absolute(session_dir(session_a) / "session.json").string()));
    // The exact listing also shows that no temporary file of the write is left behind.
    EXPECT_EQ(names_in(session_dir(session_a)),
              (std::vector<std::string>{"document.osrmelvador", "session.json"}));
}

TEST_F(session_effects, without_a_document_the_user_file_is_copied)
{
    const auto user = user_file("the user's bytes");
    // The bytes are not a readable document, so success shows that the file is copied without
    // being parsed.
    save(user.string(), std::nullopt);
    EXPECT_EQ(read_text(doc_of(session_a)), "the user's bytes");
    EXPECT_EQ(record_of(session_dir(session_a)).original_path, user.string());
    EXPECT_TRUE(
        log.contains("info success saving session backup copy: " + doc_of(session_a).string()));
}

TEST_F(session_effects, a_relative_path_is_recorded_absolute_and_normal)
{
    const auto user = user_file("the user's bytes");
    {
        // The relative path only resolves while the working folder is the temporary one, so the
        // save has to run inside this block.
        osr::test::current_folder here{tmp.path()};
        save("songs/../songs/./song.osrmelvador", std::nullopt);
    }
    EXPECT_EQ(record_of(session_dir(session_a)).original_path, user.string());
}

TEST_F(session_effects, without_a_document_or_a_path_the_save_fails_and_leaves_nothing)
{
    const auto after = save("", std::nullopt);
    EXPECT_FALSE(after.busy);
    EXPECT_TRUE(log.contains("error error while saving session or backup files: ")) << log.text();
    // The folder made for the save goes too, so a failed first save leaves no session without a
    // record.
    EXPECT_FALSE(fs::exists(session_dir(session_a)));
}

TEST_F(session_effects, a_second_save_replaces_the_copy_and_the_record)
{
    const auto first = user_file("first", "one.osrmelvador");
    const auto second = user_file("second", "two.osrmelvador");
    save(first.string(), std::nullopt);
    save(second.string(), std::nullopt);
    EXPECT_EQ(read_text(doc_of(session_a)), "second");
    EXPECT_EQ(record_of(session_dir(session_a)).original_path, second.string());
    EXPECT_EQ(names_in(session_dir(session_a)).size(), 2u);
}

TEST_F(session_effects, failed_save_keeps_the_previous_copy_and_its_recordings)
{
    fs::create_directories(recordings_tmp());
    write_text(recordings_tmp() / "take.wav", "take");
    const auto user = user_file("unused");
    // The document given is what gets written; the user's path is only recorded, so the text
    // "unused" must not matter.
    save(user.string(), document_with({(recordings_tmp() / "take.wav").string()}));
    const auto dir = session_dir(session_a);
    const auto before_doc = read_text(dir / "document.osrmelvador");
    const auto before_rec = read_text(dir / "session.json");
    ASSERT_EQ(names_in(dir / "recordings"), std::vector<std::string>{"take.wav"});

    // A new recording is copied, then the document fails: its folder is gone.
    write_text(recordings_tmp() / "new.wav", "new");
    // The recordings are copied before the document is written, so this failure comes when new.wav
    // already lies in the session's folder.
    save((tmp / "gone" / "x.osrmelvador").string(),
         document_with(
             {(recordings_tmp() / "take.wav").string(), (recordings_tmp() / "new.wav").string()}));
    EXPECT_TRUE(log.contains("error while saving session or backup files: "));
    EXPECT_EQ(read_text(dir / "document.osrmelvador"), before_doc);
    EXPECT_EQ(read_text(dir / "session.json"), before_rec);
    // The copy made by the failed save is taken back, while take.wav from the earlier save stays
    // because the old document still names it.
    EXPECT_EQ(names_in(dir / "recordings"), std::vector<std::string>{"take.wav"});
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"document.osrmelvador", "recordings", "session.json"}));

    // Without a document, the user file it names is missing.
    save((tmp / "missing.osrmelvador").string(), std::nullopt);
    EXPECT_EQ(read_text(dir / "document.osrmelvador"), before_doc);
    EXPECT_EQ(read_text(dir / "session.json"), before_rec);
}

TEST_F(session_effects, session_save_copies_temporary_recordings)
{
    fs::create_directories(recordings_tmp() / "take2");
    const auto take = recordings_tmp() / "take.wav";
    const auto same_name = recordings_tmp() / "take2" / "take.wav";
    write_text(take, "RIFF one");
    write_text(same_name, "RIFF two");
    const auto user = user_file("unused");
    // Only the first two paths lie in the temporary recordings folder and get copies. The path
    // elsewhere and the bundle path are left alone, as the listing of two names below shows.
    const auto doc = document_with(
        {take.string(), same_name.string(), "/elsewhere/x.wav", "bundle:recordings/take.wav"});
    save(user.string(), doc);

    const auto recordings = session_dir(session_a) / "recordings";
    EXPECT_EQ(read_text(take), "RIFF one"); // the live document still finds it
    EXPECT_EQ(read_text(same_name), "RIFF two");
    // The second file keeps its subfolder, so two takes with the same file name do not collide.
    EXPECT_EQ(names_in(recordings), (std::vector<std::string>{"take.wav", "take2"}));
    EXPECT_EQ(read_text(recordings / "take2" / "take.wav"), "RIFF two");
    const auto text = read_text(doc_of(session_a));
    EXPECT_NE(text.find(".osrsession/recordings/take.wav"), std::string::npos) << text;
    EXPECT_NE(text.find(".osrsession/recordings/take2/take.wav"), std::string::npos) << text;
    EXPECT_EQ(text.find("ostrel"), std::string::npos) << text;
    EXPECT_NE(text.find("bundle:recordings/take.wav"), std::string::npos) << text;

    // The next save finds its copies instead of making more.
    save(user.string(), doc);
    EXPECT_EQ(names_in(recordings), (std::vector<std::string>{"take.wav", "take2"}));
    EXPECT_EQ(read_text(doc_of(session_a)), text);

    // A different file under a name already used gets a free name.
    write_text(take, "RIFF three, longer");
    save(user.string(), doc);
    // The old copy is not overwritten; the new content goes to take_2.wav beside it.
    EXPECT_EQ(names_in(recordings), (std::vector<std::string>{"take.wav", "take2", "take_2.wav"}));
    EXPECT_EQ(read_text(recordings / "take_2.wav"), "RIFF three, longer");
    EXPECT_EQ(read_text(recordings / "take.wav"), "RIFF one");
}

// A take whose file the disk refused lives only in memory: the session's copy
// gets a file of it, in a folder of its own that later saves find again, so
// that a crash does not lose it.
TEST_F(session_effects, a_take_held_only_in_memory_gets_a_file_in_the_session)
{
    fs::create_directories(recordings_tmp());
    const auto placeholder = recordings_tmp() / "Vox.wav";
    // The empty file only reserves the name; the samples exist nowhere but in the takes passed to
    // the save.
    write_text(placeholder, "");
    // These values are exact in binary, so the samples read back can be compared with plain
    // equality.
    const osr::persist::array<float> left{0.25f, -0.5f, 0.125f}, right{0.5f, 0.0f, -0.25f};
    const auto doc = document_with({placeholder.string()});
    // The id has to be the one document_with gives its first audio file, since the take is found
    // by it.
    const uuid_for<audio_file_tag> id{1, 1};
    recorded_takes takes;
    takes =
        takes.set(id, {placeholder.string(), audio::stereo_buffer{{left, 48000}, {right, 48000}}});
    const auto user = user_file("unused");
    save(user.string(), doc, takes);

    // The folder is named after the id and not the file, so another take called Vox.wav would get
    // a different place.
    const auto file = session_dir(session_a) / "recordings" / util::uuid_to_string(id) / "Vox.wav";
    const auto written = load_audio_from_path(file.string());
    EXPECT_EQ(written.frames().value, 3);
    EXPECT_EQ(written.left.samples[1], -0.5f);
    EXPECT_EQ(written.right.samples[2], -0.25f);
    EXPECT_EQ(read_text(placeholder), ""); // the live document's reservation stays
    // The placeholder is not copied as an ordinary recording; otherwise an empty Vox.wav would
    // stand beside the folder.
    EXPECT_EQ(names_in(session_dir(session_a) / "recordings"),
              std::vector<std::string>{util::uuid_to_string(id)});
    const auto copy = read_text(doc_of(session_a));
    EXPECT_NE(copy.find(".osrsession/recordings/" + util::uuid_to_string(id) + "/Vox.wav"),
              std::string::npos)
        << copy;

    // The next save finds the file and writes it no more.
    const auto time = fs::last_write_time(file);
    save(user.string(), doc, takes);
    EXPECT_EQ(fs::last_write_time(file), time);
    EXPECT_EQ(read_text(doc_of(session_a)), copy);

    // A save that fails takes away the files it wrote, not the older ones.
    const auto second = recordings_tmp() / "Gtr.wav";
    write_text(second, "");
    const auto two = document_with({placeholder.string(), second.string()});
    const uuid_for<audio_file_tag> id2{2, 2}; // document_with's second
    takes = takes.set(id2, {second.string(), audio::stereo_buffer{{left, 48000}, {left, 48000}}});
    save((tmp / "gone" / "x.osrmelvador").string(), two, takes);
    EXPECT_TRUE(log.contains("error while saving session or backup files: "));
    // Only the folder of the first id remains: the second take's file was written by the failed
    // save and is removed with it.
    EXPECT_EQ(names_in(session_dir(session_a) / "recordings"),
              std::vector<std::string>{util::uuid_to_string(id)});
    EXPECT_EQ(fs::last_write_time(file), time);
    EXPECT_EQ(read_text(doc_of(session_a)), copy);
}

TEST_F(session_effects, recording_paths_that_climb_stay_inside_the_session)
{
    fs::create_directories(tmp / "sys" / "secret");
    // The sibling folder has to exist, because the system resolves the dots in the path below only
    // through real folders.
    fs::create_directories(recordings_tmp().string() + "2");
    write_text(tmp / "sys" / "secret" / "key.wav", "k");
    // Begins with the folder's text, then climbs out of its sibling.
    const auto climbing = recordings_tmp().string() + "2/../../secret/key.wav";
    save("", document_with({climbing}));
    // The file is still copied, but under its bare name, so the dots have no say in where the copy
    // lands.
    EXPECT_EQ(names_in(session_dir(session_a) / "recordings"), std::vector<std::string>{"key.wav"});
    EXPECT_EQ(names_in(session_dir(session_a)),
              (std::vector<std::string>{"document.osrmelvador", "recordings", "session.json"}));
    // The session's own folder must be the only entry, so nothing was written beside it.
    EXPECT_EQ(names_in(sessions_dir(dirs)).size(), 1u);
}

TEST_F(session_effects, missing_recordings_are_logged_and_keep_their_path)
{
    const auto gone = (recordings_tmp() / "gone.wav").string();
    // A recording that cannot be copied is an error in the log but does not fail the save; the
    // document is still written, and no empty recordings folder stays.
    save("", document_with({gone}));
    EXPECT_TRUE(log.contains("error failed to copy " + gone)) << log.text();
    EXPECT_TRUE(fs::exists(doc_of(session_a)));
    EXPECT_FALSE(fs::exists(session_dir(session_a) / "recordings"));
}

// Nothing to restore: no task, and the restore ends refused at once, saying
// why, so that no host waits on a request that stays asked.
TEST_F(session_effects, restore_needs_two_distinct_sessions)
{
    // Each row breaks one condition: a last session, a current session, and the two being
    // different.
    struct row
    {
        session_params params;
        const char* reason;
    };
    for (const row r :
         {row{session_params{session_id{}, session_a}, "there is no last session"},
          row{session_params{session_a, session_a}, "the last session is this run's own"},
          row{session_params{session_a, session_id{}}, "this run has no session"}}) {
        auto s = make_store(pool, r.params);
        s->dispatch(restore_session_action{});
        EXPECT_EQ(pool.pending(), 0u);
        EXPECT_EQ(s->get().request, restore_request::refused) << r.reason;
        EXPECT_EQ(s->get().reason, r.reason);
        EXPECT_FALSE(s->get().busy);
    }
    // The refusal follows the request within the dispatch, giving 1 and 6 for each row without a
    // task.
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 6, 1, 6, 1, 6}));
}

TEST_F(session_effects, a_record_with_only_an_id_starts_a_restore)
{
    fs::create_directories(session_dir(session_b));
    write_text(session_dir(session_b) / "session.json", R"({"id": "x"})");
    auto s = make_store(pool, session_params{session_b, session_a});
    s->dispatch(restore_session_action{});
    EXPECT_EQ(pool.run_all(), 1u);
    // Fields missing from the record read as empty texts, and that is enough to start.
    session started{true, false, session_data{"x", "", ""}, restore_request::started};
    // This id comes from the parameters and names the folder that was read, whereas the "x" in the
    // data comes from the record.
    started.restoring = session_b;
    EXPECT_EQ(s->get(), started);
}

// A host waits for the restore's future before it opens anything: it
// completes once the record has been read and the start handled, or the
// record turned out unreadable, and at once when there is nothing to read.
TEST_F(session_effects, the_restores_future_completes_when_the_restore_has_started_or_cannot)
{
    // Gives whether the future was complete right after the dispatch and whether it was after the
    // queue had run. The flag is shared with the callback, so it lives as long as the callback
    // does.
    const auto completes = [&](session_store& store) {
        auto done = std::make_shared<bool>(false);
        store.dispatch(restore_session_action{}).then([done] { *done = true; });
        const bool at_once = *done;
        pool.run_all();
        return std::pair{at_once, *done};
    };
    auto none = make_store(pool, session_params{session_id{}, session_a});
    EXPECT_EQ(completes(*none), (std::pair{true, true}));
    // The record does not exist yet at this point; it is written only below, so the order of these
    // steps makes this case unreadable and the next one readable.
    auto unreadable = make_store(pool, session_params{session_b, session_a});
    EXPECT_EQ(completes(*unreadable), (std::pair{false, true}));
    fs::create_directories(session_dir(session_b));
    write_text(session_dir(session_b) / "session.json", R"({"id": "x"})");
    auto readable = make_store(pool, session_params{session_b, session_a});
    EXPECT_EQ(completes(*readable), (std::pair{false, true}));
    EXPECT_TRUE(readable->get().data);
}

TEST_F(session_effects, unreadable_records_are_warnings_and_keep_their_folder)
{
    const auto file = session_dir(session_b) / "session.json";
    auto s = make_store(pool, session_params{session_b, session_a});
    s->dispatch(restore_session_action{});
    pool.run_all();
    EXPECT_TRUE(log.contains("warning could not restore last session (" + file.string() +
                             "): rapidjson internal assertion failure: IsObject()"))
        << log.text();
    fs::create_directories(session_dir(session_b));
    // The first text is broken JSON, the second is valid but holds a number where the id must be a
    // text.
    for (const char* text : {"{ torn", R"({"id": 5})"}) {
        write_text(file, text);
        s->dispatch(restore_session_action{});
        pool.run_all();
    }
    EXPECT_EQ(s->get().request, restore_request::refused);
    // Searching backwards from position 0 can only match at the start, so this tests the beginning
    // of the reason; the parser's own message may follow.
    EXPECT_EQ(s->get().reason.rfind("could not read " + file.string() + ": ", 0), 0u)
        << s->get().reason;
    // The same store was asked three times, so a refusal leaves it ready for another request.
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 6, 1, 6, 1, 6}));
    EXPECT_TRUE(fs::exists(file));
}

// No save of this run has made the current session's folder yet: the record
// of the restore makes it, so that the restored session saves like any other.
TEST_F(session_effects, record_after_a_restore_makes_the_session_folder_and_touches_nothing_else)
{
    auto s = make_store(pool, params);
    // The start is dispatched by hand, without a record on disk, so the reading step plays no part
    // in this test.
    s->dispatch(
        restore_session_start_action{{"b", "/u/song.osrmelvador", "/b/document.osrmelvador"}});
    fs::create_directories(sessions_dir(dirs) / "other");
    s->dispatch(session_restored_action{});
    pool.run_all();
    EXPECT_FALSE(log.contains("error while saving session")) << log.text();
    // The record takes this run's own id but keeps the paths of the restored session, b, so the
    // backup still points into the old folder.
    EXPECT_EQ(record_of(session_dir(session_a)),
              (session_data{util::uuid_to_string(session_a), "/u/song.osrmelvador",
                            "/b/document.osrmelvador"}));
    EXPECT_EQ(names_in(session_dir(session_a)), (std::vector<std::string>{"session.json"}));
    EXPECT_TRUE(fs::exists(sessions_dir(dirs) / "other"));
    // The data has been used up, but busy stays set: recording the restored files does not end the
    // restore.
    EXPECT_EQ(s->get(), (session{true, true, std::nullopt, restore_request::restored}));

    // A folder that cannot be made: the error, and nothing else changes.
    fs::remove_all(session_dir(session_a));
    osr::test::write_text(tmp / "file", "x");
    // The data folder is now a regular file, so no session folder can be created beneath it.
    dirs.data_dir = (tmp / "file").string();
    auto t = make_store(pool, params);
    t->dispatch(restore_session_start_action{{"b", "", "/b/document.osrmelvador"}});
    t->dispatch(session_restored_action{});
    pool.run_all();
    EXPECT_TRUE(log.contains("error error while saving session: ")) << log.text();
    EXPECT_EQ(read_text(tmp / "file"), "x");
}

TEST_F(session_effects, restore_clears_busy_once_after_the_record_task)
{
    auto s = make_store(pool, params);
    s->dispatch(save_session_action{"", document_t{}});
    pool.run_all();
    const session_data restored{"b", "/u/song.osrmelvador", "/d/b/document.osrmelvador"};
    s->dispatch(restore_session_start_action{restored});

    // The restore's own chain: the record of the restored files, then the
    // end of the restore.
    auto chain = s->dispatch(session_restored_action{}).then([&] {
        return s->dispatch(session_finish_action{});
    });
    EXPECT_TRUE(s->get().busy);
    // The count is still that of the first save because the record task is waiting in the queue.
    EXPECT_EQ(seen_count(4), 1u); // the save's
    ASSERT_EQ(pool.pending(), 1u);
    EXPECT_TRUE(pool.run_one());
    EXPECT_FALSE(s->get().busy);
    // The record reports its end with the same action as a save. That report leaves busy alone
    // during a restore, and the finish after it clears the flag.
    EXPECT_EQ(seen_count(4), 2u);
    EXPECT_EQ(record_of(session_dir(session_a)),
              (session_data{util::uuid_to_string(session_a), restored.original_path,
                            restored.backup_path}));
}

TEST_F(session_effects, saved_in_one_store_restored_in_a_fresh_one)
{
    const auto user = user_file("user document");
    save(user.string(), document_t{});
    // This is how a later run finds the session to restore; here only one exists.
    EXPECT_EQ(last_modified_session_id(sessions_dir(dirs)), session_a);

    auto fresh = make_store(pool, session_params{session_a, session_b});
    fresh->dispatch(restore_session_action{});
    pool.run_all();
    const session_data expected{util::uuid_to_string(session_a), user.string(),
                                doc_of(session_a).string()};
    session started{true, false, expected, restore_request::started};
    started.restoring = session_a;
    EXPECT_EQ(fresh->get(), started);
    // A save while the restore runs is dropped.
    fresh->dispatch(save_session_action{"", document_t{}});
    EXPECT_EQ(pool.pending(), 0u);
}

// A store without the folders or the sessions of the run: each effect logs
// one warning naming what is missing and does nothing else; a save still
// ends, so that the session does not stay busy.
TEST_F(session_effects, missing_dependencies_skip_the_work_with_one_warning)
{
    // The cast makes the reference one to the interface and not to the fixture's queue class, as
    // the dependencies expect.
    auto& workers = static_cast<util::workers&>(pool);
    auto no_dirs = make_store(session_deps{store::make_deps(std::ref(workers), params)});
    no_dirs->dispatch(save_session_action{});
    // The save must end even though it did no work, or each later save would be dropped as busy.
    EXPECT_FALSE(no_dirs->get().busy);
    no_dirs->dispatch(cleanup_session_files_action{});
    auto no_params = make_store(session_deps{store::make_deps(std::ref(workers), dirs)});
    no_params->dispatch(restore_session_action{});
    no_params->dispatch(restore_session_start_action{{"b", "", "/b/document.osrmelvador"}});
    no_params->dispatch(session_restored_action{});
    no_params->dispatch(cleanup_session_files_action{}); // needs app_dirs only
    auto neither = make_store(session_deps{store::make_deps(std::ref(workers))});
    neither->dispatch(save_session_action{});
    EXPECT_EQ(pool.pending(), 0u);
    EXPECT_FALSE(fs::exists(tmp / "data"));
    std::vector<std::string> warnings;
    std::istringstream lines{log.text()};
    // Other levels are filtered out, so the list below compares the warnings alone, in the order
    // of the dispatches. Starting a restore and the cleanup that has its folders add none.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("warning "))
            warnings.push_back(line);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "warning session not saved: the store has no osr::model::app_dirs",
                  "warning sessions not cleaned up: the store has no osr::model::app_dirs",
                  "warning session not restored: the store has no osr::model::session_params",
                  "warning restored session not recorded: the store has no "
                  "osr::model::session_params",
                  "warning session not saved: the store has no osr::model::app_dirs and "
                  "osr::model::session_params"}))
        << log.text();
}

TEST_F(session_effects, full_disk_and_read_only_folder_keep_the_previous_copy)
{
    const auto mnt = tmp / "mnt";
    fs::create_directory(mnt);
    // The folder has to be changed before the saves below, because each builds its store from
    // dirs.
    dirs.data_dir = mnt.string();
    // The function reports through its text: empty means success, and anything else names the step
    // that went wrong and is compared outside.
    auto report = osr::test::run_in_mount_namespace([&]() -> std::string {
        osr::test::mount_tmpfs(mnt, 64 * 1024);
        const auto small = user_file("small");
        // The file is 256 KiB and the mounted disk holds 64 KiB, so the copy must run out of
        // space. The user's files lie outside the mount and are not affected.
        const auto big = user_file(std::string(256 * 1024, 'b'), "big.osrmelvador");
        save(small.string(), std::nullopt);
        const auto dir = session_dir(session_a);
        const auto doc = read_text(dir / "document.osrmelvador");
        const auto rec = read_text(dir / "session.json");
        if (doc != "small")
            return "no first save: " + log.text();
        save(big.string(), std::nullopt);
        if (!log.contains("error while saving session or backup files: "))
            return "no error logged";
        // Two names mean that the partial copy was removed as well.
        if (read_text(dir / "document.osrmelvador") != doc ||
            read_text(dir / "session.json") != rec || names_in(dir).size() != 2)
            return "full disk changed the session folder";
        osr::test::remount_read_only(mnt, 64 * 1024);
        save(small.string(), std::nullopt);
        if (read_text(dir / "document.osrmelvador") != doc ||
            read_text(dir / "session.json") != rec)
            return "read-only folder changed the session";
        return {};
    });
    // Where the system does not permit the mounts the test is skipped, not failed.
    if (report.refused)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

TEST_F(session_effects, killed_mid_save_leaves_a_whole_copy_and_record)
{
    // Each file is 1 MiB of one letter, so a copy made of two saves or cut short equals neither.
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    const auto user_a = user_file(a, "a.osrmelvador");
    const auto user_b = user_file(b, "b.osrmelvador");
    save(user_a.string(), std::nullopt);
    const auto dir = session_dir(session_a);
    // The child alternates between the files without end, starting with b because a is already
    // saved. A third name in the folder means a replacement is being written beside the old files,
    // and that is the moment to kill it.
    const bool killed = osr::test::kill_child_when(
        [&] {
            for (int i = 1;; ++i)
                save((i % 2 ? user_b : user_a).string(), std::nullopt);
        },
        [&] { return names_in(dir).size() > 2; });
    ASSERT_TRUE(killed);
    const auto doc = read_text(dir / "document.osrmelvador");
    EXPECT_TRUE(doc == a || doc == b) << "torn copy of " << doc.size() << " bytes";
    // The copy and the record are checked apart: the kill may fall between their replacements, so
    // they may belong to different saves, but each must be whole.
    const auto original = record_of(dir).original_path;
    EXPECT_TRUE(original == user_a.string() || original == user_b.string()) << original;
}

// A restored session's record held one back: this session's records name it
// from the record written after the restore on, and a restore asked again
// reads the held-back session's own record.
TEST_F(session_effects, a_held_back_session_is_named_and_restored_again)
{
    const session_id held{0xc1, 0xc2};
    fs::create_directories(session_dir(session_b));
    // The last field names the held-back session, so restoring b is what brings it to light.
    write_text(
        session_dir(session_b) / "session.json",
        session_data_to_json({"b", "", doc_of(session_b).string(), util::uuid_to_string(held)}));
    fs::create_directories(session_dir(held));
    const session_data held_record{"c", "/u/c.osrmelvador", doc_of(held).string()};
    write_text(session_dir(held) / "session.json", session_data_to_json(held_record));

    auto s = make_store(pool, session_params{session_b, session_a});
    s->dispatch(restore_session_action{});
    pool.run_all();
    ASSERT_EQ(s->get().request, restore_request::started);
    EXPECT_EQ(s->get().restoring, session_b);
    s->dispatch(session_restored_action{});
    pool.run_all();
    EXPECT_EQ(s->get().held_back, held);
    // The record just written names the held-back session, so nothing about it remains to be
    // saved.
    EXPECT_FALSE(s->get().held_back_unsaved);
    EXPECT_EQ(record_of(session_dir(session_a)).held_back, util::uuid_to_string(held));
    // Without this the session would stay busy and the save below would be dropped.
    s->dispatch(session_finish_action{});

    // Every later save of this session names it too.
    s->dispatch(save_session_action{"", document_t{}});
    pool.run_all();
    EXPECT_EQ(record_of(session_dir(session_a)).held_back, util::uuid_to_string(held));

    // Asked again, the restore reads the held-back session's record.
    s->dispatch(restore_session_action{});
    // The flag is already set at the dispatch, before the record is read, and marks this restore
    // as the repeated one.
    EXPECT_TRUE(s->get().again);
    pool.run_all();
    EXPECT_EQ(s->get().request, restore_request::started);
    EXPECT_EQ(s->get().data, held_record);
    EXPECT_EQ(s->get().restoring, held);

    // Let go, it is named no more.
    auto t = make_store(pool, session_params{session_b, session_a});
    t->dispatch(restore_session_action{});
    pool.run_all();
    t->dispatch(session_restored_action{});
    pool.run_all();
    t->dispatch(session_finish_action{});
    t->dispatch(discard_held_back_session_action{});
    EXPECT_TRUE(t->get().held_back.is_nil());
    // Letting go changes only the state at first; the record on disk names the session until the
    // next save, which is what this flag tells.
    EXPECT_TRUE(t->get().held_back_unsaved);
    t->dispatch(save_session_action{"", document_t{}});
    pool.run_all();
    EXPECT_EQ(record_of(session_dir(session_a)).held_back, "");
}

// A held-back session that is this run's own, or whose record does not read,
// is refused with the reason.
TEST_F(session_effects, a_held_back_session_that_cannot_be_read_is_refused)
{
    // No folder is made for this id, so its record cannot be read.
    const session_id gone{0xd1, 0xd2};
    // The first reason is complete and the second only the beginning of one, which is why the
    // check below looks for a match at position 0.
    for (const auto& [held, reason] :
         {std::pair{session_a, std::string{"the held-back session is this run's own"}},
          std::pair{gone, std::string{"could not read "}}}) {
        fs::create_directories(session_dir(session_b));
        write_text(session_dir(session_b) / "session.json",
                   session_data_to_json(
                       {"b", "", doc_of(session_b).string(), util::uuid_to_string(held)}));
        auto s = make_store(pool, session_params{session_b, session_a});
        s->dispatch(restore_session_action{});
        pool.run_all();
        s->dispatch(session_restored_action{});
        pool.run_all();
        s->dispatch(session_finish_action{});
        ASSERT_EQ(s->get().held_back, held);
        s->dispatch(restore_session_action{});
        pool.run_all();
        EXPECT_EQ(s->get().request, restore_request::refused);
        EXPECT_EQ(s->get().reason.find(reason), 0u) << s->get().reason;
        // A refusal keeps the held-back session, so it can be asked for again or let go later.
        EXPECT_EQ(s->get().held_back, held);
    }
}

// How one session's record needs another session's folder; a bad copy is
// one that does not read, naming that folder in its text.
enum class need { held_back, copy, original, take, bad_copy };

// Sessions are numbered by age, with 0 the youngest; 0 needing 10 is thus the youngest of eleven
// needing the oldest.
struct cleanup_need
{
    int by; // the session whose record needs
    int of; // the session it needs
    need how;
};

struct cleanup_case
{
    const char* name;
    int sessions;
    // The sessions from this number on get a folder but no record.
    int with_records;
    int removed; // the oldest records first, passing over those needed
    std::vector<cleanup_need> needs{};
    // The youngest record names the stray "stray.osrmelvador" as its copy.
    bool stray_needed = false;
};

TEST_F(session_effects, cleanup_tidies_and_removes_the_oldest_beyond_ten)
{
    // Ten sessions stay; with more, five go. Of eleven where 10 is needed, 9 down to 5 go. In the
    // chain 9, 10 and 11 are needed, so 8 down to 4 go. Where 10 needs 9 and 9 needs 8, session 10
    // itself goes with 7 down to 4, for its record still protects 9. A need for itself protects
    // nothing. Folders without a record count towards the total but are not removed, so three
    // records allow three removals.
    const std::vector<cleanup_case> cases{
        {"ten", 10, 10, 0},
        {"ten, a record naming a stray file as its copy", 10, 10, 0, {}, true},
        {"eleven", 11, 11, 5},
        {"eleven, three with records", 11, 3, 3},
        {"eleven, the oldest held back", 11, 11, 5, {{0, 10, need::held_back}}},
        {"eleven, the youngest's copy in the oldest", 11, 11, 5, {{0, 10, need::copy}}},
        {"eleven, the youngest's file in the oldest", 11, 11, 5, {{0, 10, need::original}}},
        {"eleven, the youngest's take in the oldest", 11, 11, 5, {{0, 10, need::take}}},
        {"eleven, the youngest's bad copy names the oldest", 11, 11, 5, {{0, 10, need::bad_copy}}},
        // Restarts that restore without saving pass on the copy; one that
        // gives way holds back such a record.
        {"a chain",
         12,
         12,
         5,
         {{0, 9, need::held_back}, {9, 10, need::copy}, {10, 11, need::take}}},
        {"the oldest's records count", 11, 11, 5, {{10, 9, need::copy}, {9, 8, need::take}}},
        {"a record's own copy and take", 11, 11, 5, {{10, 10, need::copy}, {10, 10, need::take}}},
    };
    const auto base = fs::file_time_type::clock::now() - 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = sessions_dir(dirs);
        fs::remove_all(s);
        fs::create_directories(s / "notes");
        fs::create_directories(s / "recordings");
        write_text(s / "stray.osrsession", "a file named like a session");
        write_text(s / "stray.osrmelvador", "");
        write_text(s / "keep.txt", "");
        // The stray session file, the stray document and the empty recordings folder are missing
        // here because cleanup removes them; unrelated names stay.
        std::vector<std::string> expected{"keep.txt", "notes"};
        if (c.stray_needed)
            expected.push_back("stray.osrmelvador");
        // One is added so that session 0 does not get the nil id.
        const auto dir_of = [](int i) { return session_id{std::uint64_t(i + 1), 0}; };
        for (int i = 0; i < c.sessions; ++i)
            fs::create_directories(session_dir(dir_of(i)));
        for (int i = 0; i < c.with_records; ++i) {
            // Each session's own copy, naming its takes.
            const auto dir = session_dir(dir_of(i));
            std::vector<std::string> takes;
            bool unreadable = false;
            for (const auto& n : c.needs) {
                const auto other = session_dir(dir_of(n.of));
                // The take lies in the other session's folder and is named only in this session's
                // document, so cleanup has to look into the copies, not just the records.
                if (n.by == i && n.how == need::take) {
                    fs::create_directories(other / "recordings" / "t");
                    write_text(other / "recordings" / "t" / "take.wav", "");
                    takes.push_back((other / "recordings" / "t" / "take.wav").string());
                } else if (n.by == i && n.how == need::bad_copy) {
                    unreadable = true;
                    // The text does not parse, so the need can only be found by the folder's name
                    // appearing in it.
                    write_text(dir / "document.osrmelvador",
                               "{ not quite a document, naming " + other.filename().string());
                }
            }
            if (!unreadable)
                (void)save_document((dir / "document.osrmelvador").string(), document_with(takes),
                                    {}, document_location_none{});
        }
        for (int i = 0; i < c.with_records; ++i) {
            // Records are written youngest first, so the walk order does not
            // decide the age.
            const auto dir = session_dir(dir_of(i));
            session_data record;
            record.backup_path = (dir / "document.osrmelvador").string();
            for (const auto& n : c.needs) {
                const auto other = session_dir(dir_of(n.of));
                if (n.by != i)
                    continue;
                if (n.how == need::held_back)
                    record.held_back = util::uuid_to_string(dir_of(n.of));
                else if (n.how == need::copy)
                    record.backup_path = (other / "document.osrmelvador").string();
                else if (n.how == need::original)
                    record.original_path = (other / "song.osrmelvador").string();
            }
            if (i == 0 && c.stray_needed)
                record.backup_path = (s / "stray.osrmelvador").string();
            write_text(dir / "session.json", session_data_to_json(record));
            // The record's write time is the age: session 0 gets 100 seconds after the base and
            // session 10 gets 90, so higher numbers are older.
            fs::last_write_time(dir / "session.json", base + std::chrono::seconds{100 - i});
        }
        // The oldest records go first, those some record needs passed over.
        std::vector<bool> removed(c.sessions, false);
        int left = c.removed;
        for (int i = c.with_records - 1; i >= 0 && left > 0; --i) {
            bool needed = false;
            // A need counts whoever has it, even a session that is itself removed, but not when a
            // session needs itself.
            for (const auto& n : c.needs)
                needed = needed || (n.of == i && n.by != i);
            if (!needed) {
                removed[i] = true;
                --left;
            }
        }
        for (int i = 0; i < c.sessions; ++i)
            if (!removed[i])
                expected.push_back(session_dir(dir_of(i)).filename().string());
        std::sort(expected.begin(), expected.end());
        auto store = make_store(pool, params);
        store->dispatch(cleanup_session_files_action{});
        // The queue is not run before this check, so the cleanup must have finished within the
        // dispatch.
        EXPECT_EQ(names_in(s), expected);
        // Nothing here clears the log between rows, so the rows that remove nothing have to stand
        // before those that do.
        EXPECT_EQ(log.contains("info cleaning up sessions dir: " + s.string()), c.removed > 0);
        for (const auto& n : c.needs) {
            // A needed session must keep its contents too, not just its folder.
            if (n.how == need::take && !removed[n.of]) {
                EXPECT_TRUE(
                    fs::exists(session_dir(dir_of(n.of)) / "recordings" / "t" / "take.wav"));
            }
        }
    }
    // A folder of recordings that still holds some stays.
    const auto s = sessions_dir(dirs);
    fs::create_directories(s / "recordings");
    write_text(s / "recordings" / "x.wav", "");
    auto store = make_store(pool, params);
    store->dispatch(cleanup_session_files_action{});
    EXPECT_TRUE(fs::exists(s / "recordings" / "x.wav"));
    // The id 11 belongs to session number 10, the oldest of eleven, which the rows above remove.
    EXPECT_TRUE(log.contains("info removing session: " + session_dir(session_id{11, 0}).string()));
}

} // namespace
} // namespace osr::model::test

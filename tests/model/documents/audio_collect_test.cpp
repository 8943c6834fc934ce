/*
 * Tests collecting a document's audio into its "collected" folder, from the plan to the finished
 * copies. The job tests dispatch a relink to a store, let a worker pool do the copying, and then
 * read the files, the posted messages and the log of actions. A job either copies everything,
 * dismisses its message and lets the cache follow, or it removes its copies and leaves a notice
 * while the cache keeps naming the sources. The plan tests call make_audio_collect_plan and check
 * which files need copying, where they go, and which ones only get a notice. Files and folders
 * live in a temporary directory for each test.
 */
#include "osr/model/documents/audio_collect.hpp"

#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/archive.hpp"
#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

audio_file_id aid(std::uint64_t n)
{
    return {n, 0};
}

// Keeps only the lines about messages, in order, so tests can compare the whole course of a job's
// progress without the other actions in between.
std::vector<std::string> message_lines(const osr::test::cache_app& app)
{
    std::vector<std::string> out;
    for (const auto& line : app.log) {
        if (line.rfind("message", 0) == 0 || line.rfind("dismiss", 0) == 0)
            out.push_back(line);
    }
    return out;
}

// The progress is passed as text because the log holds it already printed, for example
// "0.33333334" for one third.
std::string progress_line(const std::string& progress)
{
    return "message 2 collect_audio " + progress + " Collecting audio files...";
}

class audio_collect : public osr::test::temp_dir_test
{
protected:
    // One worker runs posted tasks one after the other. Tests rely on this: a task that waits
    // holds back every job posted after it.
    osr::util::thread_pool_workers pool{1};
    // Built from the pool, so it has to be declared after it: members are initialised in the order
    // of declaration.
    osr::test::cache_app_store store = osr::test::make_cache_app_store(pool);
    fs::path src = tmp / "src";
    // SetUp leaves this folder out, so a job has to make it, and a test can check that a failed
    // job leaves no folder behind.
    fs::path collected = tmp / "doc" / "collected";

    void SetUp() override
    {
        fs::create_directories(src);
        fs::create_directories(tmp / "doc");
    }

    // Source files named n.wav holding "bytes n"; the list in the map's order.
    audio_relink_map sources(std::size_t count)
    {
        audio_relink_map files;
        for (std::size_t n = 1; n <= count; ++n) {
            const auto name = std::to_string(n) + ".wav";
            osr::test::write_bytes(src / name, "bytes " + std::to_string(n));
            files = files.set(aid(n), {(src / name).string(), (collected / name).string()});
        }
        return files;
    }

    // A bundle at tmp/p/a.osrmelvador holding "audio/x.wav".
    fs::path entry_bundle()
    {
        const auto bundle = tmp / "p" / "a.osrmelvador";
        fs::create_directories(bundle.parent_path());
        // ZIP_TRUNCATE starts from an empty archive even if the file exists.
        auto archive = osr::util::zip_archive::open(bundle.string(), ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("audio/x.wav", "entry bytes");
        // The archive must be closed before a job opens it, as libzip writes added entries to the
        // file on closing.
        archive.close();
        return bundle;
    }

    // Dispatches the relink; true once its future completed.
    std::shared_ptr<std::atomic<bool>> relink(audio_relink_map files)
    {
        // Shared ownership keeps the flag alive for the callback even if the test drops its copy,
        // and atomic lets it be set from another thread. It may still be false on return, so tests
        // call settle before reading it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        store.dispatch(audio_cache_action{relink_and_collect_audio_action{std::move(files)}})
            .then([done] { *done = true; });
        return done;
    }

    const osr::test::cache_app& settle()
    {
        // Joining waits for the posted work to finish, so the state read afterwards no longer
        // changes under the test. The pool is done after this, so settle comes last among the
        // steps that need a worker.
        pool.join();
        return store.get();
    }
};

TEST_F(audio_collect, an_empty_list_dispatches_and_posts_nothing)
{
    auto done = relink({});
    const auto& app = settle();
    // The relink itself is the only action logged: no message, no progress and no follow-up. The
    // future still completes, so a caller can wait on it without checking for an empty list first.
    EXPECT_EQ(app.log, std::vector<std::string>{"relink"});
    EXPECT_TRUE(*done);
}

TEST_F(audio_collect, copies_every_file_with_progress_then_dismisses)
{
    osr::test::log_capture log;
    const auto files = sources(4);
    // Cached entries take their destinations once the copies are all there,
    // and keep their audio.
    const auto tone = osr::audio::make_mono_buffer({0.5f}, 44100);
    // Only one of the four files is in the cache. The size check below then shows that following
    // the copies does not add entries for the other three.
    store.dispatch(audio_cache_action{load_audio_ok_action{aid(2), files.at(aid(2)).first, tone}});
    auto done = relink(files);

    const auto& app = settle();
    const auto& relinked = app.cache;
    EXPECT_EQ(relinked.entries.size(), 1u);
    EXPECT_EQ(relinked.entries.at(aid(2)).path, (collected / "2.wav").string());
    EXPECT_EQ(*find_audio(relinked, aid(2)), tone);
    EXPECT_EQ(app.log.back(), "follow copies");
    // With four files each copy adds 0.25. The line for 1 appears twice before the dismissal, and
    // the exact list also proves that no step is skipped or out of order.
    EXPECT_EQ(
        message_lines(app),
        (std::vector<std::string>{progress_line("0"), progress_line("0.25"), progress_line("0.5"),
                                  progress_line("0.75"), progress_line("1"), progress_line("1"),
                                  "dismiss collect_audio"}));
    EXPECT_TRUE(app.messages.messages.empty());
    for (const auto& [id, paths] : files)
        EXPECT_EQ(osr::test::read_bytes(paths.second), osr::test::read_bytes(paths.first));
    const auto text = log.text();
    const std::string line = "info success collecting audio files\n";
    // Finds the success line once and then searches again behind it: the second search must fail,
    // so the job reports success exactly once and not once for each file.
    const auto first = text.find(line);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(line, first + line.size()), std::string::npos);
    EXPECT_TRUE(*done);
}

TEST_F(audio_collect, the_job_message_carries_its_work_id)
{
    // The job waits behind the gate, so its message is still there to read.
    std::promise<void> go;
    // A shared future can be copied into the task, which a plain future cannot.
    auto gate = go.get_future().share();
    pool.post([gate] { gate.wait(); });
    relink(sources(1));
    // Takes a copy while the job is still held back. After the gate opens the job would dismiss
    // the message, and there would be nothing left to check.
    const auto first = store.get().messages.messages;
    go.set_value();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, 2);
    EXPECT_FALSE(first[0].work_id.is_nil());
    // The shift binds tighter than the mask, so this reads bits 48 to 51 of the first word.
    EXPECT_EQ(first[0].work_id.w0 >> 48 & 0xF, 4u);
    settle();
}

TEST_F(audio_collect, a_newer_destination_stays_untouched_and_counts_as_copied)
{
    const auto files = sources(1);
    fs::create_directories(collected);
    osr::test::write_bytes(collected / "1.wav", "newer");
    // Sets the time explicitly, one hour ahead of the source. Two files written right after each
    // other could carry the same time, and the test would then depend on the file system's clock.
    fs::last_write_time(collected / "1.wav",
                        fs::last_write_time(src / "1.wav") + std::chrono::hours(1));
    auto done = relink(files);
    const auto& app = settle();
    EXPECT_EQ(osr::test::read_bytes(collected / "1.wav"), "newer");
    // Skipping the copy is still a success: the job ends with the dismissal, not with a notice.
    EXPECT_EQ(message_lines(app).back(), "dismiss collect_audio");
    EXPECT_TRUE(*done);
}

TEST_F(audio_collect, a_bundle_entry_is_written_into_its_folders)
{
    const auto bundle = entry_bundle();
    audio_relink_map files;
    files = files.set(aid(1), {make_bundled_path(bundle.string(), "audio/x.wav"),
                               (collected / "audio" / "x.wav").string()});
    auto done = relink(files);
    settle();
    EXPECT_EQ(osr::test::read_bytes(collected / "audio" / "x.wav"), "entry bytes");
    // No file with the added ".part" may remain beside the finished one.
    EXPECT_FALSE(fs::exists(collected / "audio" / "x.wav.part"));
    EXPECT_TRUE(*done);
}

TEST_F(audio_collect, a_bundle_entry_takes_every_destination_name_that_fits)
{
    const auto bundle = entry_bundle();
    audio_relink_map files;
    std::vector<std::string> names;
    // Sizes count the whole name including ".wav". Many file systems allow 255 bytes for a name,
    // so adding ".part" to the longer ones would pass that limit: 254 + 5 is 259. Such names must
    // still be written.
    for (const std::size_t size : {238, 239, 254, 255}) {
        // The fill letter grows with the list, giving names of a, b, c and d, so the four
        // destinations differ by more than their length.
        names.push_back(std::string(size - 4, static_cast<char>('a' + names.size())) + ".wav");
        files = files.set(aid(names.size()), {make_bundled_path(bundle.string(), "audio/x.wav"),
                                              (collected / "long" / names.back()).string()});
    }
    auto done = relink(files);
    settle();
    std::sort(names.begin(), names.end());
    // Compares the full folder listing, which also shows that no temporary file stays behind under
    // any name.
    EXPECT_EQ(osr::test::names_in(collected / "long"), names);
    for (const auto& name : names)
        EXPECT_EQ(osr::test::read_bytes(collected / "long" / name), "entry bytes");
    EXPECT_TRUE(*done);
}

TEST_F(audio_collect, a_missing_source_stops_the_job_removing_its_copies_with_a_notice)
{
    osr::test::log_capture log;
    const auto files = sources(3);
    std::vector<fs::path> order;
    // The job goes through the map in its own order, which need not follow the identifiers.
    // Reading the order from the map makes sure that the removed file is really the second one:
    // one copy is made before it, and one is not reached.
    for (const auto& [id, paths] : files)
        order.push_back(paths.first);
    fs::remove(order[1]);
    const auto tone = osr::audio::make_mono_buffer({0.5f}, 44100);
    store.dispatch(audio_cache_action{load_audio_ok_action{aid(1), order[0].string(), tone}});
    auto done = relink(files);
    const auto& app = settle();
    // One of three files is copied when the job stops, hence 0.33333334. The notice has the same
    // id as the progress message, so it takes its place instead of adding a second message.
    EXPECT_EQ(message_lines(app), (std::vector<std::string>{
                                      progress_line("0"), progress_line("0.33333334"),
                                      "message 0 collect_audio 0 Could not collect audio files"}));
    // The copy made goes again, and the cache still names the sources.
    EXPECT_FALSE(fs::exists(collected / order[0].filename()));
    EXPECT_FALSE(fs::exists(collected / order[2].filename()));
    // The job made this folder itself, so it goes along with the copies.
    EXPECT_FALSE(fs::exists(collected));
    EXPECT_EQ(app.cache.entries.at(aid(1)).path, order[0].string());
    ASSERT_EQ(app.messages.messages.size(), 1u);
    // The notice belongs to no running job any more, so its work id is nil.
    EXPECT_TRUE(app.messages.messages[0].work_id.is_nil());
    EXPECT_EQ(app.messages.messages[0].secondary_text,
              (collected / order[1].filename()).string() +
                  ": the audio file is not there: " + order[1].string());
    EXPECT_TRUE(log.contains("error error while collecting audio files: "));
    // The future completes; what the cache would follow does not happen.
    EXPECT_TRUE(*done);
    EXPECT_EQ(std::count(app.log.begin(), app.log.end(), "follow copies"), 0);
}

TEST_F(audio_collect, a_folder_that_cannot_be_made_fails_the_copy)
{
    // A plain file sits where the folder should be, so creating the directory fails with an error
    // from the system, whatever rights the test runs with.
    osr::test::write_bytes(collected, "a file where the folder should be");
    const auto files = sources(2);
    auto done = relink(files);
    const auto& app = settle();
    EXPECT_EQ(message_lines(app).back(), "message 0 collect_audio 0 Could not collect audio files");
    // The second line names the file and the system's reason.
    const auto& why = app.messages.messages.at(0).secondary_text;
    // The first file in the map's order is the one that fails, so its destination is the one
    // named.
    EXPECT_NE(why.find(files.begin()->second.second), std::string::npos) << why;
    EXPECT_NE(why.find("Not a directory"), std::string::npos) << why;
    // Cleaning up after the failure must leave alone what the job did not make.
    EXPECT_EQ(osr::test::read_bytes(collected), "a file where the folder should be");
    EXPECT_TRUE(*done);
}

TEST_F(audio_collect, a_cancellation_before_the_start_removes_the_first_file_copied)
{
    osr::test::log_capture log;
    std::promise<void> go;
    auto gate = go.get_future().share();
    // The single worker is held here, so the cancellation is dispatched before the collect job
    // gets to run. Without the gate the job could finish first and dismiss its message.
    pool.post([gate] { gate.wait(); });
    const auto files = sources(2);
    auto done = relink(files);
    // The cancellation below goes by index, so the job's message has to be the one at position 0.
    ASSERT_EQ(store.get().messages.messages.size(), 1u);
    store.dispatch(messenger_action{cancel_at_index_action{0}});
    go.set_value();
    const auto& app = settle();
    std::vector<fs::path> copied;
    for (const auto& [id, paths] : files)
        copied.push_back(paths.second);
    // What the job copied before the cancellation goes again.
    EXPECT_FALSE(fs::exists(copied[0]));
    EXPECT_FALSE(fs::exists(copied[1]));
    EXPECT_FALSE(fs::exists(collected));
    ASSERT_EQ(app.messages.messages.size(), 1u);
    // The notice keeps the id "collect_audio" and so stands in the slot of the job's message, with
    // kind 0, no progress and an empty work id.
    EXPECT_EQ(app.messages.messages[0],
              (message{0, "collect audio has been cancelled", {}, "collect_audio", 0.0f, {}}));
    EXPECT_TRUE(log.contains("info cancelled collecting audio files"));
    // A cancelled job completes its future too, so waiting on it cannot hang.
    EXPECT_TRUE(*done);
}

TEST_F(audio_collect, destinations_and_entries_that_climb_out_are_refused)
{
    const auto bundle = tmp / "b.osrmelvador";
    {
        auto archive = osr::util::zip_archive::open(bundle.string(), ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("../../x.wav", "evil");
        archive.close();
    }
    // The first destination goes two folders up from tmp/doc/collected and would land at
    // tmp/evil.wav. The second row has a plain destination but an entry name that climbs, and the
    // third has a destination that is not absolute.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {(src / "1.wav").string(), (collected / ".." / ".." / "evil.wav").string()},
        {make_bundled_path(bundle.string(), "../../x.wav"), (collected / "x.wav").string()},
        {(src / "1.wav").string(), "relative/evil.wav"},
    };
    // Makes the source 1.wav, so the rows that use it are refused for their destination and not
    // for a missing file.
    sources(1);
    for (const auto& [from, to] : rows) {
        SCOPED_TRACE(from + " -> " + to);
        // Each row gets its own pool and store, because a joined pool takes no part in the next
        // row and the first message must come from this row alone. The pool is declared first so
        // that it outlives the store.
        osr::util::thread_pool_workers own{1};
        auto s = osr::test::make_cache_app_store(own);
        audio_relink_map files;
        s.dispatch(
            audio_cache_action{relink_and_collect_audio_action{files.set(aid(1), {from, to})}});
        own.join();
        EXPECT_EQ(s.get().messages.messages[0].text, "Could not collect audio files");
    }
    EXPECT_FALSE(fs::exists(tmp / "evil.wav"));
    EXPECT_FALSE(fs::exists(collected / "x.wav"));
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "x.wav"));
}

// --- the relink map of a save ----------------------------------------------

TEST_F(audio_collect, plan_takes_bundle_entries_and_files_outside_the_folder)
{
    osr::test::log_capture log;
    // Resolves links in the temporary path first. The expected paths are compared as text, so the
    // root must already be in the form the plan returns.
    const auto root = fs::canonical(tmp.path());
    fs::create_directories(root / "doc" / "audio");
    fs::create_directories(root / "other");
    for (const auto* name : {"doc/a.wav", "doc/audio/b.wav", "other/c.wav"})
        osr::test::write_bytes(root / name, "x");
    audio_files_map files;
    // These two lie in the document's folder or below it and need no copy, so they appear neither
    // in the plan nor among the notices.
    files = files.set(aid(1), (root / "doc" / "a.wav").string());
    files = files.set(aid(2), (root / "doc" / "audio" / "b.wav").string());
    // Written with "doc/.." in the middle, the path begins with the document's folder but leads
    // out of it. The plan has to resolve it before comparing, and it lists the resolved source.
    files = files.set(aid(3), (root / "doc" / ".." / "other" / "c.wav").string());
    const auto bundle = (root / "x" / "y.osrmelvador").string();
    fs::create_directories(root / "x");
    {
        auto archive = osr::util::zip_archive::open(bundle, ZIP_CREATE | ZIP_TRUNCATE);
        for (const auto* name : {"audio/d.wav", "../../e.wav", "/etc/e.wav"})
            archive.add_bytes(name, "x");
        archive.close();
    }
    files = files.set(aid(4), make_bundled_path(bundle, "audio/d.wav"));
    files = files.set(aid(5), (root / "other" / "missing.wav").string());
    // Entry names that climb out or are absolute cannot keep their folders below "collected", so
    // they get a notice even though the archive holds them.
    files = files.set(aid(6), make_bundled_path(bundle, "../../e.wav"));
    files = files.set(aid(7), make_bundled_path(bundle, "/etc/e.wav"));
    // A bundle that is gone: its entry is not there to copy.
    files = files.set(aid(8), "bundle:/x/gone.osrmelvador:f.wav");

    // Only the folder of the document path matters for the destinations; the document file itself
    // does not exist here.
    const auto plan = make_audio_collect_plan(files, (root / "doc" / "song.osrmelvador").string());
    const auto out = root / "doc" / "collected";
    audio_relink_map expected;
    expected =
        expected.set(aid(3), {(root / "other" / "c.wav").string(), (out / "c.wav").string()});
    // An entry keeps its folders inside the bundle, so audio/d.wav goes to collected/audio/d.wav,
    // while the outside file above keeps only its name.
    expected = expected.set(
        aid(4), {make_bundled_path(bundle, "audio/d.wav"), (out / "audio" / "d.wav").string()});
    EXPECT_EQ(plan.files, expected);
    std::vector<std::string> notices;
    for (const auto& m : plan.notices) {
        EXPECT_EQ(m.kind, 0);
        // Without an id the notices do not replace one another, unlike those of the job, which
        // share "collect_audio".
        EXPECT_EQ(m.id, "");
        notices.push_back(m.text);
    }
    // Both lists are sorted because the notices come in the map's order, which is not what this
    // test is about.
    std::sort(notices.begin(), notices.end());
    auto expected_notices = std::vector<std::string>{
        "Could not collect audio file: " + (root / "other/missing.wav").string(),
        "Could not collect audio file: bundle:/x/gone.osrmelvador:f.wav",
        "Could not collect audio file: " + make_bundled_path(bundle, "../../e.wav"),
        "Could not collect audio file: " + make_bundled_path(bundle, "/etc/e.wav")};
    std::sort(expected_notices.begin(), expected_notices.end());
    EXPECT_EQ(notices, expected_notices);
    EXPECT_TRUE(log.contains("warning audio file not collected"));
}

// Two files of one name from two folders, a bundle entry of that name and a
// file the document already names in "collected": each keeps its own audio.
TEST_F(audio_collect, plan_gives_every_source_a_destination_of_its_own)
{
    const auto root = fs::canonical(tmp.path());
    const auto out = root / "doc" / "collected";
    fs::create_directories(out);
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    // Each file holds its own relative path as content, so a mixed-up copy shows which source it
    // came from.
    for (const auto* name : {"one/x.wav", "two/x.wav", "one/y.wav", "doc/collected/y.wav"})
        osr::test::write_bytes(root / name, name);
    const auto bundle = (root / "b.osrmelvador").string();
    {
        auto archive = osr::util::zip_archive::open(bundle, ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("x.wav", "entry");
        archive.close();
    }
    audio_files_map files;
    files = files.set(aid(1), (root / "one" / "x.wav").string());
    files = files.set(aid(2), (root / "two" / "x.wav").string());
    files = files.set(aid(3), make_bundled_path(bundle, "x.wav"));
    // One source named twice shares its copy.
    files = files.set(aid(4), (root / "one" / "x.wav").string());
    // The document's own copy in "collected" stays where it is, untouched.
    files = files.set(aid(5), (out / "y.wav").string());
    files = files.set(aid(6), (root / "one" / "y.wav").string());

    const auto plan = make_audio_collect_plan(files, (root / "doc" / "song.osrmelvador").string());
    // Six entries go in and five come out: the file already in "collected" needs no copy.
    ASSERT_EQ(plan.files.size(), 5u);
    EXPECT_EQ(plan.files.at(aid(1)).second, plan.files.at(aid(4)).second);
    std::vector<std::string> destinations;
    // Which source gets the plain name and which a suffix depends on the map's order, so the
    // destinations are compared as a sorted list. Entry 4 is left out because it shares the copy
    // of entry 1.
    for (const auto n : {1, 2, 3, 6})
        destinations.push_back(plan.files.at(aid(n)).second);
    std::sort(destinations.begin(), destinations.end());
    EXPECT_EQ(destinations, (std::vector<std::string>{(out / "x.wav").string(),
                                                      (out / "x_2.wav").string(),
                                                      (out / "x_3.wav").string(),
                                                      (out / "y_2.wav").string()}));
    // The name y.wav is taken by the document's own file, so the outside file of that name moves
    // on to y_2.wav instead of replacing it.
    EXPECT_EQ(plan.files.at(aid(6)).second, (out / "y_2.wav").string());

    // Collected, every destination holds its own source's bytes.
    auto done = relink(plan.files);
    settle();
    ASSERT_TRUE(*done);
    for (const auto& [id, paths] : plan.files) {
        // The source of entry 3 is a path into a bundle, which cannot be read as a file, so its
        // content is given directly.
        const std::string expected = id == aid(3) ? "entry" : osr::test::read_bytes(paths.first);
        EXPECT_EQ(osr::test::read_bytes(paths.second), expected) << paths.second;
    }
    EXPECT_EQ(osr::test::read_bytes(out / "y.wav"), "doc/collected/y.wav");
}

TEST_F(audio_collect, plan_for_a_bare_file_name_uses_the_working_directory)
{
    const auto root = fs::canonical(tmp.path());
    fs::create_directories(root / "doc");
    osr::test::write_bytes(root / "outside.wav", "x");
    // The working directory belongs to the whole process, so it is noted here and put back before
    // the checks. A wrong one would reach later tests.
    const auto previous = fs::current_path();
    fs::current_path(root / "doc");
    audio_collect_plan plan;
    // The macro catches an exception and lets the test go on, so the directory is restored even if
    // planning fails. The plan is declared outside because the checks after it still need it.
    EXPECT_NO_THROW(
        plan = make_audio_collect_plan(
            audio_files_map{}.set(aid(1), (root / "outside.wav").string()), "song.osrmelvador"));
    fs::current_path(previous);
    ASSERT_EQ(plan.files.size(), 1u);
    // The bare name has no folder part, so "collected" is placed in the working directory of the
    // time of the call, and the result is still an absolute path.
    EXPECT_EQ(plan.files.at(aid(1)).second, (root / "doc" / "collected" / "outside.wav").string());
}

} // namespace

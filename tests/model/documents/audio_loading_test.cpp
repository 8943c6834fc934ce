/*
 * Tests how the audio cache follows a document's file map, how samples are decoded from plain
 * files and bundle entries, what is reported when a load fails, and how buffers are written out.
 * The reconciliation tests call update_audio_cache directly and look at the cache and effect it
 * returns without running the effect. The loading tests mostly dispatch actions to a store whose
 * decodes run as tasks on a pool, a gate or a queue, so its state is read after settle(),
 * release() or run_all(). The decode limit lives outside the stores, so tests that change it put
 * the old value back once the decodes are done.
 */
#include "osr/model/documents/audio_loading.hpp"

#include "osr/model/documents/bundle_paths.hpp"
#include "osr/audio/audio_file.hpp"
#include "osr/format/load_document.hpp"
#include "osr/util/archive.hpp"
#include "tests/model/documents/fixture.hpp"
#include "tests/support/alloc_scope.hpp"
#include "tests/support/failing_libc.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/file_checks.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/long_audio_file.hpp"
#include "tests/support/queued_workers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;
namespace audio = osr::audio;
using osr::test::reconcile_action;

// The second member stays 0 for every id made here, so the same number names the same file in a
// map, in the cache and in an action.
audio_file_id aid(std::uint64_t n)
{
    return {n, 0};
}

audio_files_map files_of(std::initializer_list<std::pair<std::uint64_t, std::string>> rows)
{
    audio_files_map m;
    // set returns the changed map, so its result has to be assigned back or the row is lost.
    for (const auto& [n, path] : rows)
        m = m.set(aid(n), path);
    return m;
}

// Goes through a real file because the writer needs a path, and leaves that file behind: a second
// call with the same scratch path overwrites it, and the decode limit test loads it again for
// comparison. At the default rate 0.05 s is about 2205 frames.
std::string wav_bytes(const fs::path& scratch, int rate = 44100, int channels = 1)
{
    osr::test::write_audio_file(scratch, osr::test::make_sine(440, 0.05, rate, channels));
    return osr::test::read_bytes(scratch);
}

void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    // ZIP_CREATE lets the file be new and ZIP_TRUNCATE discards what an existing one holds, so the
    // archive has just the given entries. libzip writes the archive out on closing, so the path
    // can be read once make_zip has returned.
    auto archive = osr::util::zip_archive::open(path.string(), ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& [name, bytes] : entries)
        archive.add_bytes(name, bytes);
    archive.close();
}

// The archive with the uncompressed size of `name` in the central directory
// replaced by `size`, as a crafted file would claim.
std::string declare_size(std::string zip, const std::string& name, std::uint32_t size)
{
    // This signature starts a central directory record, not a local file header, so the size in
    // the local header keeps its true value.
    const std::string signature{"PK\x01\x02", 4};
    for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
        // In a central directory record the name's length is a little-endian 16-bit number at
        // offset 28 and the name itself starts at offset 46. The casts to unsigned char keep a
        // byte of 0x80 or more from turning negative before it is combined.
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 28]) |
                                                     static_cast<unsigned char>(zip[at + 29]) << 8);
        // Compares the whole stored name, so an entry that merely begins with the wanted name is
        // passed over.
        if (zip.compare(at + 46, length, name) != 0)
            continue;
        // Offset 24 holds the uncompressed size, low byte first: 0xFFFFFFFE is written as FE FF FF
        // FF. The zip keeps its length, so no other offset in it has to change.
        for (int i = 0; i < 4; ++i)
            zip[at + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    return zip;
}

// --- reconciliation, without running effects -------------------------------

TEST(audio_reconciliation, follows_the_document_map)
{
    // One entry for each settled state: a decoded buffer, an error and a recording's buffer. Every
    // row below starts from this same cache, since update_audio_cache returns its result as a new
    // one.
    audio_cache c;
    c.entries = c.entries.set(aid(1), {"/a.wav", audio::make_mono_buffer({0.5f}, 44100)});
    c.entries = c.entries.set(aid(2), {"/b.wav", audio_data_error{"bad"}});
    c.entries = c.entries.set(aid(3), {"/r.wav", audio::recording_stereo_buffer{}});

    // Ids in present must be in the resulting cache and no others. Those also in waiting must have
    // lost or never had data; the rest must keep exactly what c holds for them.
    struct row
    {
        const char* name;
        audio_files_map files;
        std::vector<std::uint64_t> present;
        std::vector<std::uint64_t> waiting; // entries {path, none} with a new load
        bool effect;
    };
    // The relinked row shows that the path counts as well as the id: file 1 moves from /a.wav to
    // /moved/a.wav, so its decoded buffer gives way to none and a load starts, while 2 and 3 are
    // left alone.
    const row rows[] = {
        {"same map", files_of({{1, "/a.wav"}, {2, "/b.wav"}, {3, "/r.wav"}}), {1, 2, 3}, {}, false},
        {"empty map forgets all, recordings too", {}, {}, {}, false},
        {"added file",
         files_of({{1, "/a.wav"}, {2, "/b.wav"}, {3, "/r.wav"}, {4, "/d.wav"}}),
         {1, 2, 3, 4},
         {4},
         true},
        {"removed file", files_of({{1, "/a.wav"}, {3, "/r.wav"}}), {1, 3}, {}, false},
        {"relinked file",
         files_of({{1, "/moved/a.wav"}, {2, "/b.wav"}, {3, "/r.wav"}}),
         {1, 2, 3},
         {1},
         true},
        {"error kept while the path stays", files_of({{2, "/b.wav"}}), {2}, {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto [next, effect] = update_audio_cache(c, r.files);
        // The equal size together with the lookup of each present id below rules out leftover
        // entries.
        EXPECT_EQ(next.entries.size(), r.present.size());
        for (auto n : r.present) {
            // Has to be an ASSERT, because the at() calls that follow need the entry to exist.
            ASSERT_NE(next.entries.find(aid(n)), nullptr);
            EXPECT_EQ(next.entries.at(aid(n)).path, r.files.at(aid(n)));
            const bool waiting = std::count(r.waiting.begin(), r.waiting.end(), n) > 0;
            EXPECT_EQ(std::holds_alternative<audio_data_none>(next.entries.at(aid(n)).data),
                      waiting);
            // Waiting ids are skipped because c may not know them: id 4 is new in the added file
            // row, so c.entries.at would have nothing to return.
            if (!waiting) {
                EXPECT_EQ(next.entries.at(aid(n)).data, c.entries.at(aid(n)).data);
            }
        }
        // The effect is only asked whether it would do anything. It is never run, so the made-up
        // paths are never opened.
        EXPECT_EQ(!effect.is_noop(), r.effect);
    }
    // An error stays an error through any number of reconciliations.
    auto kept = c;
    // Each round takes the previous result as its input, so a retry that started only on the
    // second or third pass would show up as none.
    for (int i = 0; i < 3; ++i)
        kept = update_audio_cache(kept, files_of({{2, "/b.wav"}})).first;
    EXPECT_EQ(kept.entries.at(aid(2)).data, audio_data{audio_data_error{"bad"}});
}

// An entry the hold accepts leaves the shown files into held_takes and comes
// back from there as it was, without a decode; one it no longer accepts goes.
TEST(audio_reconciliation, held_entries_come_back_as_they_were)
{
    const auto take = audio::make_mono_buffer({0.5f, 0.25f}, 48000);
    audio_cache c;
    c.entries = c.entries.set(aid(1), {"/s/recordings/take.wav", take});
    c.entries = c.entries.set(aid(2), {"/a.wav", audio::make_mono_buffer({0.5f}, 44100)});
    bool accept = true;
    // Captures accept by reference, so the rows below can change the answer of this same hold.
    // Entry 2 is refused whatever accept says.
    const audio_hold hold = [&](audio_file_id id, const audio_cache_entry&) {
        return accept && id == aid(1);
    };

    // The empty map removes both files from the shown entries. The hold takes only id 1, which is
    // why held_takes ends up with one entry and not two.
    auto [away, forget] = update_audio_cache(c, files_of({}), hold);
    EXPECT_TRUE(away.entries.empty());
    ASSERT_NE(away.held_takes.find(aid(1)), nullptr);
    EXPECT_EQ(away.held_takes.at(aid(1)).data, audio_data{take});
    EXPECT_EQ(away.held_takes.size(), 1u);

    struct row
    {
        const char* name;
        audio_files_map files;
        bool accepted;
        bool back;   // the held entry is shown again, decoded
        bool decode; // a load starts
    };
    // A held entry comes back only if the id, the path and the hold's answer all agree. The second
    // row breaks the path and the third the hold's answer, and in both a fresh load has to start.
    const row rows[] = {
        {"named again at its path", files_of({{1, "/s/recordings/take.wav"}}), true, true, false},
        {"named at another path", files_of({{1, "/elsewhere.wav"}}), true, false, true},
        {"named again once let go", files_of({{1, "/s/recordings/take.wav"}}), false, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        accept = r.accepted;
        // Every row starts from away, not from the result of the row before, so their order does
        // not matter.
        auto [next, effect] = update_audio_cache(away, r.files, hold);
        const auto& shown = next.entries.at(aid(1));
        EXPECT_EQ(shown.path, r.files.at(aid(1)));
        EXPECT_EQ(shown.data == audio_data{take}, r.back);
        // Reads as (back or not accepted) ? 0 : 1. In the first row the take has moved back to the
        // entries, so 0; in the second it stays held while the other path loads, so 1; in the
        // third the hold lets it go, so 0.
        EXPECT_EQ(next.held_takes.count(aid(1)), r.back || !r.accepted ? 0u : 1u);
        EXPECT_EQ(!effect.is_noop(), r.decode);
    }
    accept = false;
    // Asks the hold again about entries already held, without a new file map, and drops those it
    // now refuses.
    EXPECT_TRUE(release_held_takes(away, hold).held_takes.empty());
    // Without a hold, as ever: forgotten.
    EXPECT_TRUE(update_audio_cache(c, files_of({})).first.held_takes.empty());
}

// --- loading through the store ---------------------------------------------

class audio_loading : public osr::test::temp_dir_test
{
protected:
    // Must be declared before store, whose initializer uses it; members are destroyed in reverse,
    // so the store goes before its pool. With two threads, two loads may finish in either order.
    osr::util::thread_pool_workers pool{2};
    osr::test::cache_app_store store = osr::test::make_cache_app_store(pool);

    // Waits for every task and what it dispatched.
    const osr::test::cache_app& settle()
    {
        // Reading the store before the join could show entries still waiting for their decode. The
        // tests therefore dispatch all their actions first and call settle() after them.
        pool.join();
        return store.get();
    }
};

TEST_F(audio_loading, decodes_wav_and_flac_from_disk)
{
    // Has to exist before the dispatch, or lines logged by the worker threads could be missed.
    osr::test::log_capture log;
    const auto wav = (tmp / "a.wav").string();
    const auto flac = (tmp / "b.flac").string();
    // The files differ in rate and channel count, so results stored under each other's id would be
    // noticed. The second has 0.1 s at 22050 Hz, which is the 2205 frames expected below.
    osr::test::write_audio_file(wav, osr::test::make_sine(440, 0.1, 48000, 2));
    osr::test::write_audio_file(flac, osr::test::make_sine(220, 0.1, 22050, 1),
                                SF_FORMAT_FLAC | SF_FORMAT_PCM_16);

    store.dispatch(reconcile_action{files_of({{1, wav}, {2, flac}})});
    const auto& app = settle();
    // find_audio gives null for an entry without decoded samples, so these checks must stop the
    // test before the pointers are used.
    ASSERT_NE(find_audio(app.cache, aid(1)), nullptr);
    ASSERT_NE(find_audio(app.cache, aid(2)), nullptr);
    EXPECT_EQ(find_audio(app.cache, aid(1))->sample_rate(), 48000);
    EXPECT_FALSE(find_audio(app.cache, aid(1))->is_mono());
    EXPECT_EQ(find_audio(app.cache, aid(2))->sample_rate(), 22050);
    EXPECT_TRUE(find_audio(app.cache, aid(2))->is_mono());
    EXPECT_EQ(find_audio(app.cache, aid(2))->frames(), 2205);
    EXPECT_TRUE(audio_cache_loaded(app.cache));
    EXPECT_TRUE(app.messages.messages.empty());
    // Two threads decode at once, so only the order within one file is fixed. The comparison alone
    // would also hold if the ok line were missing, since find would then return end(); the check
    // against end() covers that.
    for (const auto& path : {wav, flac}) {
        const auto start = std::find(app.log.begin(), app.log.end(), "start " + path);
        const auto ok = std::find(app.log.begin(), app.log.end(), "ok " + path);
        EXPECT_LT(start, ok);
        EXPECT_NE(ok, app.log.end());
        EXPECT_TRUE(log.contains("info success loading audio: " + path));
    }
}

TEST_F(audio_loading, a_missing_file_becomes_an_error_and_a_notice)
{
    osr::test::log_capture log;
    const auto path = (tmp / "missing.wav").string();
    store.dispatch(reconcile_action{files_of({{1, path}})});
    const auto& app = settle();
    // With a single file nothing can interleave, so the whole log can be compared: the start, the
    // error, and then the notice that follows from it.
    EXPECT_EQ(app.log,
              (std::vector<std::string>{"start " + path, "error " + path,
                                        "message 0  0 Could not load audio file: " + path}));
    const auto* error = std::get_if<audio_data_error>(&app.cache.entries.at(aid(1)).data);
    ASSERT_NE(error, nullptr);
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The
    // reason after it is printed if the check fails.
    EXPECT_EQ(error->text.rfind("error while loading file '" + path + "'", 0), 0u) << error->text;
    ASSERT_EQ(app.messages.messages.size(), 1u);
    EXPECT_EQ(app.messages.messages[0].id, "");
    EXPECT_TRUE(log.contains("error error while loading audio (" + path + "): "));
}

TEST_F(audio_loading, every_failed_file_adds_its_own_notice)
{
    // Both failures come from one action, and both notices must remain, although a load's notice
    // has an empty id and so nothing in the id tells them apart.
    store.dispatch(
        reconcile_action{files_of({{1, (tmp / "x.wav").string()}, {2, (tmp / "y.wav").string()}})});
    EXPECT_EQ(settle().messages.messages.size(), 2u);
}

TEST_F(audio_loading, decodes_an_entry_of_a_bundle_on_disk)
{
    const auto bundle = tmp / "song.osrmelvador";
    // 32000 differs from the default rate of wav_bytes, so the rate checked below must come from
    // this entry.
    make_zip(bundle, {{"audio/x.wav", wav_bytes(tmp / "scratch.wav", 32000)}});
    // A bundled path packs the archive's path and the entry's name into one string, so the file
    // map can hold it like the path of a plain file.
    const auto good = make_bundled_path(bundle.string(), "audio/x.wav");
    const auto missing = make_bundled_path(bundle.string(), "audio/y.wav");
    store.dispatch(reconcile_action{files_of({{1, good}, {2, missing}})});
    const auto& app = settle();
    ASSERT_NE(find_audio(app.cache, aid(1)), nullptr);
    EXPECT_EQ(find_audio(app.cache, aid(1))->sample_rate(), 32000);
    // The cache keeps the bare reason, with the entry and the archive named apart, while the
    // notice names the whole bundled path as the document has it.
    EXPECT_EQ(app.cache.entries.at(aid(2)).data,
              audio_data{audio_data_error{"audio/y.wav doesn't exist in " + bundle.string()}});
    ASSERT_EQ(app.messages.messages.size(), 1u);
    EXPECT_EQ(app.messages.messages[0].text, "Could not load audio file: " + missing);
}

// Each allocation of a load failing in turn: a file on disk or a bundle's
// entry loads whole or fails with an error naming its path (which the cache
// and load_document_and_audio report), never with a bare std::bad_alloc.
TEST_F(audio_loading, a_load_out_of_memory_names_its_file)
{
    const auto bundle = tmp / "song.osrmelvador";
    make_zip(bundle, {{"audio/x.wav", wav_bytes(tmp / "scratch.wav", 32000, 2)}});
    const auto wav = tmp / "y.wav";
    osr::test::write_bytes(wav, wav_bytes(tmp / "scratch.wav", 32000, 2));
    for (const std::string& path : {make_bundled_path(bundle.string(), "audio/x.wav"), wav.string()}) {
        SCOPED_TRACE(path);
        std::size_t k = 0;
        // k is the number of allocations let through before one fails. If a load made 30 of them,
        // k = 0 to 29 would each hit one, and k = 30 would finish without a failure and end the
        // loop. The bound of 400 stops a loop that would never get there.
        for (; k < 400; ++k) {
            SCOPED_TRACE(testing::Message() << "failing allocation " << k);
            std::size_t failures = 0;
            try {
                // The scope ends with the try block, and unwinding destroys it before the handler
                // runs, so the checks in the handler allocate normally. For the same reason the
                // handler cannot ask it for its count and sets failures to 1 itself.
                osr::test::failing_alloc_scope fail{k};
                const auto b = load_audio_from_path(path);
                failures = fail.failures();
                // A load may get over a failed allocation and still return a buffer; that buffer
                // must then be right, and the loop goes on because failures is not 0.
                EXPECT_EQ(b.sample_rate(), 32000);
            } catch (const std::runtime_error& e) {
                // std::bad_alloc does not derive from std::runtime_error, so a bare one would pass
                // this handler by and fail the test.
                EXPECT_THAT(e.what(), ::testing::HasSubstr(path));
                failures = 1;
            }
            if (failures == 0)
                break;
        }
        // Zero would mean that not even the first allocation was made to fail, and 400 that the
        // loop ran out before a load got through untouched.
        EXPECT_GT(k, 0u);
        EXPECT_LT(k, 400u);
        // Loads once more without failures, to show that the failed attempts left nothing behind
        // that spoils a later load.
        EXPECT_EQ(load_audio_from_path(path).sample_rate(), 32000);
    }
}

TEST_F(audio_loading, decodes_from_bundle_bytes_held_in_memory)
{
    const auto bundle = tmp / "song.osrmelvador";
    make_zip(bundle, {{"audio/x.wav", wav_bytes(tmp / "scratch.wav", 24000)},
                      {"arrangement.osrmelvador", "{}"}});
    // Read before the file is removed; from here on the actions carry the bytes of the archive
    // with them.
    const osr::persist::box<std::string> content{osr::test::read_bytes(bundle)};
    fs::remove(bundle); // nothing may be read from disk
    // Documents read from bundle bytes name their audio as "bundle:" paths or by
    // the bare entry name.
    store.dispatch(audio_cache_action{load_audio_from_bundle_content_action{
        aid(1), make_bundled_path("memory", "audio/x.wav"), content}});
    store.dispatch(
        audio_cache_action{load_audio_from_bundle_content_action{aid(2), "audio/x.wav", content}});
    store.dispatch(
        audio_cache_action{load_audio_from_bundle_content_action{aid(3), "audio/z.wav", content}});
    const auto& app = settle();
    ASSERT_NE(find_audio(app.cache, aid(1)), nullptr);
    EXPECT_EQ(find_audio(app.cache, aid(1))->sample_rate(), 24000);
    EXPECT_NE(find_audio(app.cache, aid(2)), nullptr);
    // The bytes have no path of their own, so the text says "archive" where the error for a bundle
    // on disk names its file.
    EXPECT_EQ(app.cache.entries.at(aid(3)).data,
              audio_data{audio_data_error{"audio/z.wav doesn't exist in archive"}});
    EXPECT_EQ(app.messages.messages.size(), 1u);
}

// Bundles crafted the way a hostile file would be: entry names that climb out
// of their folder, absolute names, and an entry declaring 4 GiB.
TEST_F(audio_loading, crafted_bundle_entries_are_refused)
{
    const auto bundle = tmp / "evil.osrmelvador";
    const auto bytes = wav_bytes(tmp / "scratch.wav");
    make_zip(bundle, {{"../../x.wav", bytes}, {"/abs.wav", bytes}, {"big.wav", "RIFF"}});
    // 0xFFFFFFFE is the largest size that can stand in this field as a plain number, since zip
    // uses 0xFFFFFFFF to point to a ZIP64 size. The entry itself holds just four bytes.
    osr::test::write_bytes(bundle,
                           declare_size(osr::test::read_bytes(bundle), "big.wav", 0xFFFFFFFEu));
    const osr::persist::box<std::string> content{osr::test::read_bytes(bundle)};

    // The backslash name is not in the archive at all. That it is still refused as unsafe, and not
    // reported as missing, shows that the name is judged before the entry is looked up.
    const std::vector<std::string> entries = {"../../x.wav", "/abs.wav", "a\\..\\x.wav"};
    audio_files_map on_disk = files_of({{9, make_bundled_path(bundle.string(), "big.wav")}});
    // Ids 1 to 3 take the names through the bundle on disk, 101 less one and up take them through
    // the bytes in memory, and 9 is the oversized entry, so no result overwrites another.
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        on_disk = on_disk.set(aid(1 + i), make_bundled_path(bundle.string(), entries[i]));
    store.dispatch(reconcile_action{on_disk});
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        store.dispatch(audio_cache_action{load_audio_from_bundle_content_action{
            aid(100 + i), "bundle:m:" + entries[i], content}});
    }
    const auto& app = settle();
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i]);
        const audio_data refused{audio_data_error{"unsafe entry name in bundle: " + entries[i]}};
        EXPECT_EQ(app.cache.entries.at(aid(1 + i)).data, refused);
        EXPECT_EQ(app.cache.entries.at(aid(100 + i)).data, refused);
    }
    const auto* big = std::get_if<audio_data_error>(&app.cache.entries.at(aid(9)).data);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->text.rfind("archive entry too large", 0), 0u) << big->text;
    // This is where "../../x.wav" would land if it were resolved against the folder of the bundle.
    EXPECT_FALSE(fs::exists(tmp.path().parent_path().parent_path() / "x.wav"));
}

// 128 MiB of silence deflates to about 128 KB; eight directory entries over
// that one stream would inflate to a gigabyte.
TEST_F(audio_loading, a_bundle_whose_entries_share_one_stream_is_refused_within_memory)
{
    const auto bundle = tmp / "bomb.osrmelvador";
    // The document's entry is an ordinary one with its own data; only the audio entries will share
    // theirs.
    make_zip(bundle, {{"arrangement.osrmelvador", "{}"},
                      {"audio/0.wav", std::string(std::size_t{128} << 20, '\0')}});
    const auto bytes =
        osr::test::with_entries_sharing(osr::test::read_bytes(bundle), "audio/0.wav",
                                        {"audio/1.wav", "audio/2.wav", "audio/3.wav", "audio/4.wav",
                                         "audio/5.wav", "audio/6.wav", "audio/7.wav"});
    // Keeps the bundle itself negligible beside the 64 MiB limit below, so that a breach of the
    // limit could come only from inflating it.
    ASSERT_LT(bytes.size(), 200u * 1024);
    osr::test::write_bytes(bundle, bytes);
    // 64 MiB is half of what a single entry inflates to, so the refusal has to come before even
    // one of them is unpacked. Problems are gathered as text and handed back, and the check is
    // made outside the limited run.
    const auto report = osr::test::run_with_memory_limit(64 << 20, [&]() -> std::string {
        std::string failures;
        // Catches every std::exception, so running out of memory is also recorded as a failure:
        // its message does not speak of overlapping entries.
        const auto refused = [&](const std::string& what, auto&& load) {
            try {
                load();
                failures += what + " loaded; ";
            } catch (const std::exception& e) {
                if (std::string{e.what()}.find("archive entries overlap") == std::string::npos)
                    failures += what + ": " + e.what() + "; ";
            }
        };
        const osr::persist::box<std::string> content{bytes};
        for (int i = 0; i < 8; ++i) {
            const auto entry = "audio/" + std::to_string(i) + ".wav";
            refused(entry,
                    [&] { load_audio_from_path(make_bundled_path(bundle.string(), entry)); });
        }
        // The document's own entry overlaps nothing, yet reading it must fail too, because the
        // refusal is for the archive as a whole.
        refused("the document", [&] { load_document(bundle.string(), document_location_none{}); });
        refused("the document in memory", [&] { load_document_from_bundle_content(bytes); });
        return failures;
    });
    EXPECT_EQ(report, "");
}

// Each entry within its own limit, a bundle's audio together stays within
// the decode limit.
TEST_F(audio_loading, a_bundles_audio_together_stays_within_the_decode_limit)
{
    const auto bundle = tmp / "many.osrmelvador";
    const auto wav = wav_bytes(tmp / "scratch.wav");
    // 5000 bytes on top of two audio entries would pass the limit set below if the document were
    // counted.
    const std::string document(5000, ' ');
    make_zip(bundle, {{"arrangement.osrmelvador", document}, {"a.wav", wav}, {"b.wav", wav}});
    const osr::persist::box<std::string> content{osr::test::read_bytes(bundle)};
    const auto old_limit = audio::decode_limit();
    const auto path = make_bundled_path(bundle.string(), "a.wav");
    const std::string refused = "archive entries declare more than " +
                                std::to_string(2 * wav.size() - 1) + " bytes together";
    // At the limit (the document is not audio and does not count) and one past.
    audio::set_decode_limit(2 * wav.size());
    // a.wav holds the same bytes as scratch.wav, so equal frame counts show that it was decoded
    // whole.
    EXPECT_EQ(load_audio_from_path(path).frames(),
              load_audio_from_path((tmp / "scratch.wav").string()).frames());
    // One byte less still leaves ample room for either entry alone; only their sum, 2 *
    // wav.size(), is now one byte over.
    audio::set_decode_limit(2 * wav.size() - 1);
    EXPECT_THAT([&] { load_audio_from_path(path); },
                ::testing::ThrowsMessage<std::exception>(::testing::StrEq(refused)));
    store.dispatch(audio_cache_action{
        load_audio_from_bundle_content_action{aid(1), "bundle:m:a.wav", content}});
    // The limit may go back only after settle(), since the decode on the pool has to run under the
    // lowered one.
    const auto& app = settle();
    audio::set_decode_limit(old_limit);
    EXPECT_EQ(app.cache.entries.at(aid(1)).data, audio_data{audio_data_error{refused}});
}

// A named pipe would hold the worker until somebody writes to it.
TEST_F(audio_loading, a_named_pipe_or_a_folder_is_refused_unread)
{
    osr::test::make_fifo(tmp / "pipe.wav");
    osr::test::make_fifo(tmp / "pipe.osrmelvador");
    fs::create_directory(tmp / "folder.wav");
    // The third path has a pipe in the place of the archive, so the check must cover the bundle's
    // own file as well as plain audio files.
    for (const auto& path : {(tmp / "pipe.wav").string(), (tmp / "folder.wav").string(),
                             make_bundled_path((tmp / "pipe.osrmelvador").string(), "a.wav")}) {
        EXPECT_THAT(
            [&] { load_audio_from_path(path); },
            ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr("not a regular file")));
    }
}

// Decodes finishing out of order: the older one must not replace the newer.
TEST_F(audio_loading, a_late_decode_does_not_replace_a_newer_one)
{
    // The gate keeps each task until it is released by its index, which lets the test choose the
    // order in which decodes finish.
    osr::test::gated_workers gate{pool};
    auto gated = osr::test::make_cache_app_store(gate);
    const auto a = (tmp / "a.wav").string();
    const auto b = (tmp / "b.wav").string();
    const auto c = (tmp / "c.wav").string();
    // Three different rates, so the rate found in the cache tells which file's decode won.
    osr::test::write_audio_file(a, osr::test::make_sine(440, 0.01, 11025));
    osr::test::write_audio_file(b, osr::test::make_sine(440, 0.01, 16000));
    osr::test::write_audio_file(c, osr::test::make_sine(440, 0.01, 8000));

    // The first action starts two loads, for a and c. The second starts one, for b, as entry 2
    // keeps its path and is already waiting. The third only removes entry 2. That makes the three
    // held tasks, with b's the last.
    gated.dispatch(reconcile_action{files_of({{1, a}, {2, c}})});
    gated.dispatch(reconcile_action{files_of({{1, b}, {2, c}})});
    gated.dispatch(reconcile_action{files_of({{1, b}})}); // 2 forgotten while decoding
    ASSERT_EQ(gate.held(), 3u);
    // Which task decodes which path depends on the map's order; run them
    // newest first, so each older decode finishes after the newer one.
    gate.release(2);
    gate.release(1);
    gate.release(0);
    const auto& app = gated.get();
    // The result for a arrives when entry 1 already names b and must be dropped, and the one for c
    // arrives for an id that is gone and must not bring it back.
    ASSERT_NE(find_audio(app.cache, aid(1)), nullptr);
    EXPECT_EQ(find_audio(app.cache, aid(1))->sample_rate(), 16000);
    EXPECT_EQ(app.cache.entries.at(aid(1)).path, b);
    EXPECT_EQ(app.cache.entries.find(aid(2)), nullptr);
    EXPECT_EQ(app.cache.entries.size(), 1u);
    EXPECT_TRUE(audio_cache_loaded(app.cache));
}

// --- what the user is told -------------------------------------------------

// Each kind of failed load, as the user sees it: the notice "Could not load
// audio file: PATH" and, on its second line, why, naming the file.
TEST_F(audio_loading, every_failed_load_tells_the_user_why)
{
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    using ::testing::StartsWith;
    const auto wav = wav_bytes(tmp / "scratch.wav");
    const auto on_disk = [&](const char* name) { return (tmp / name).string(); };
    fs::create_directory(tmp / "folder.wav");
    osr::test::write_bytes(tmp / "garbage.wav", std::string(4000, 'g'));
    osr::test::write_bytes(tmp / "big.wav", wav);
    // Under a byte a frame: its storage grows past what its size reserves.
    osr::test::write_audio_file(tmp / "quiet.flac", osr::test::make_sine(440, 16, 44100, 1, 0.001f),
                                SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // One second at 40000 Hz in two channels: 40000 frames, or 40000 * 2 * 4 = 320000 bytes as
    // floats, the numbers expected in the reasons below.
    osr::test::write_audio_file(tmp / "whole.flac", osr::test::make_sine(440, 1, 40000, 2),
                                SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const auto whole = osr::test::read_bytes(tmp / "whole.flac");
    // The first half keeps the header, which still counts 40000 frames, but the stream breaks off
    // before it has delivered them.
    osr::test::write_bytes(tmp / "cut.flac", whole.substr(0, whole.size() / 2));
    const auto flac_bundle = tmp / "flac.osrmelvador";
    make_zip(flac_bundle, {{"audio/x.flac", whole}});
    osr::test::write_bytes(tmp / "notzip.osrmelvador", std::string(4000, 'z'));
    const auto bundle = tmp / "song.osrmelvador";
    make_zip(bundle, {{"arrangement.osrmelvador", "{}"},
                      {"audio/x.wav", wav},
                      {"audio/junk.wav", std::string(4000, 'j')},
                      {"../x.wav", wav}});
    const auto large = tmp / "large.osrmelvador";
    make_zip(large, {{"big.wav", "RIFF"}});
    osr::test::write_bytes(large, declare_size(osr::test::read_bytes(large), "big.wav",
                                               0xFFFFFFFEu));
    const auto shared = tmp / "shared.osrmelvador";
    make_zip(shared, {{"audio/0.wav", wav}});
    osr::test::write_bytes(shared, osr::test::with_entries_sharing(osr::test::read_bytes(shared),
                                                                   "audio/0.wav", {"audio/1.wav"}));
    // A stored entry whose last byte, past its samples, does not match its
    // checksum.
    const auto damaged = tmp / "damaged.osrmelvador";
    {
        auto archive = osr::util::zip_archive::open(damaged.string(), ZIP_CREATE | ZIP_TRUNCATE);
        // Stored without compression, the entry's bytes lie in the archive as they are, so one of
        // them can be changed in place without breaking an inflate stream.
        archive.store_uncompressed(archive.add_bytes("x.wav", wav + std::string(8, '\0')));
        archive.close();
        auto bytes = osr::test::read_bytes(damaged);
        // The data follows the local header, which is 30 bytes plus a name and an extra field
        // whose lengths stand at offsets 26 and 28. The entry is the first, so its header is at
        // offset 0: with the 5 bytes of "x.wav" and no extra field, the data would begin at 35.
        const auto data = 30 + osr::test::zip_le(bytes, 26, 2) + osr::test::zip_le(bytes, 28, 2);
        // The last of the eight bytes added after the wav. The samples are intact, so only reading
        // the entry to its end and comparing the checksum can find the damage.
        bytes[data + wav.size() + 7] = 'd';
        osr::test::write_bytes(damaged, bytes);
    }
    const osr::persist::box<std::string> content{osr::test::read_bytes(bundle)};
    const auto in = [](const fs::path& b, const char* entry) {
        return make_bundled_path(b.string(), entry);
    };
    // Errors met while opening or decoding the audio start like this; those from finding the entry
    // in its archive start with the bundled path and a colon instead.
    const auto loading = [](const std::string& path) {
        return "error while loading file '" + path + "': ";
    };

    // A plain string given as the reason must match the whole text. StartsWith and its like serve
    // where the rest is not spelled out here.
    struct failure
    {
        std::string kind;
        audio_file_path path;
        ::testing::Matcher<std::string> reason;
        std::uint64_t decode_limit = 0; // 0: as it is
        bool no_growth = false;
        bool from_content = false;
        const char* failing_library = nullptr; // whose first allocation fails
    };
    const std::string quiet = on_disk("quiet.flac");
    const std::string cut = on_disk("cut.flac");
    // The sizes follow from four bytes a sample: quiet.flac has 16 * 44100 = 705600 mono frames,
    // so 2822400 bytes, and big.wav about 2205, so some 8820 bytes against a limit of 4000. The
    // 4294967294 is the 0xFFFFFFFE written into large.osrmelvador.
    const failure failures[] = {
        {"missing file", on_disk("missing.wav"),
         loading(on_disk("missing.wav")) + "No such file or directory"},
        {"folder", on_disk("folder.wav"),
         AllOf(StartsWith(loading(on_disk("folder.wav"))), HasSubstr("not a regular file"))},
        {"not audio", on_disk("garbage.wav"), StartsWith(loading(on_disk("garbage.wav")))},
        {"too large", on_disk("big.wav"),
         loading(on_disk("big.wav")) +
             "its header claims more than the decode limit of 4000 bytes of samples",
         4000},
        {"out of memory", quiet,
         loading(quiet) + "out of memory for its samples: 2822400 bytes (705600 frames of 1 "
                          "channel)",
         0, true},
        {"decoder out of memory", in(flac_bundle, "audio/x.flac"),
         loading(in(flac_bundle, "audio/x.flac")) +
             "out of memory for its decoder, beside the 320000 bytes of its samples (40000 "
             "frames of 2 channels)",
         0, false, false, "libFLAC"},
        {"cut short", cut,
         AllOf(StartsWith("error while reading file '" + cut +
                          "': the file is cut short or damaged: its stream ends after "),
               ::testing::EndsWith(" of the 40000 frames its header counts"))},
        {"missing bundle", in(tmp / "none.osrmelvador", "a.wav"),
         in(tmp / "none.osrmelvador", "a.wav") + ": Can't open file: No such file or directory"},
        {"not a bundle", in(tmp / "notzip.osrmelvador", "a.wav"),
         in(tmp / "notzip.osrmelvador", "a.wav") + ": Not a zip archive"},
        {"missing entry", in(bundle, "audio/y.wav"),
         in(bundle, "audio/y.wav") + ": audio/y.wav doesn't exist in " + bundle.string()},
        {"unsafe entry name", in(bundle, "../x.wav"),
         in(bundle, "../x.wav") + ": unsafe entry name in bundle: ../x.wav"},
        {"entry too large", in(large, "big.wav"),
         in(large, "big.wav") + ": archive entry too large: 4294967294 bytes, limit 1073741824"},
        {"entries too large together", in(bundle, "audio/x.wav"),
         in(bundle, "audio/x.wav") + ": archive entries declare more than 8000 bytes together",
         8000},
        {"entries sharing their data", in(shared, "audio/1.wav"),
         StartsWith(in(shared, "audio/1.wav") + ": archive entries overlap: ")},
        {"checksum", in(damaged, "x.wav"), loading(in(damaged, "x.wav")) + "CRC error"},
        {"entry not audio", in(bundle, "audio/junk.wav"),
         StartsWith(loading(in(bundle, "audio/junk.wav")))},
        {"missing entry in memory", "audio/z.wav",
         "audio/z.wav doesn't exist in archive", 0, false, true},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.kind);
        // A new queue and store for each row, so the message list starts empty. The dispatch only
        // queues the load; it runs in run_all(), after the row's limit and failures have been put
        // in place.
        osr::test::queued_workers queued;
        auto s = osr::test::make_cache_app_store(queued);
        if (f.from_content)
            s.dispatch(audio_cache_action{load_audio_from_bundle_content_action{aid(1), f.path, content}});
        else
            s.dispatch(reconcile_action{files_of({{1, f.path}})});
        const auto old_limit = audio::decode_limit();
        if (f.decode_limit != 0)
            audio::set_decode_limit(f.decode_limit);
        {
            // The optionals create a failing scope only for rows that ask for one, and the block
            // ends it right after the load, so the checks below run under normal conditions.
            std::optional<osr::test::failing_remap_scope> no_growth;
            if (f.no_growth)
                no_growth.emplace();
            std::optional<osr::test::failing_malloc_scope> failing;
            if (f.failing_library)
                failing.emplace(f.failing_library, 0);
            queued.run_all();
        }
        // Restored before the first ASSERT, which would leave the test at once and let the row's
        // limit reach later tests.
        audio::set_decode_limit(old_limit);
        const auto& messages = s.get().messages.messages;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, message_notice);
        EXPECT_EQ(messages[0].text, "Could not load audio file: " + f.path);
        EXPECT_THAT(messages[0].secondary_text, f.reason);
        EXPECT_EQ(messages[0].id, "");
        const auto* error = std::get_if<audio_data_error>(&s.get().cache.entries.at(aid(1)).data);
        ASSERT_NE(error, nullptr);
        // Looks for the cache's error inside the notice and does not ask for equality, because for
        // a bundle the notice may put the path first: "PATH: audio/y.wav doesn't exist in ...".
        EXPECT_NE(messages[0].secondary_text.find(error->text), std::string::npos);
    }
}

// A bundle's entry decodes as a stream: beside its samples it holds about
// what a file on disk does, not a copy of the entry. 64 MiB of samples from
// an entry of 32 MiB, stored and deflated, in a bundle on disk and in
// memory, each beside at most 16 MiB (the heap, under AddressSanitizer,
// where the samples' own pages are not counted; the whole address space
// elsewhere).
TEST_F(audio_loading, a_bundle_entry_decodes_beside_little_more_than_its_samples)
{
    // 2^23 = 8388608 frames. Two channels of four-byte floats make 67108864 bytes of samples,
    // while the 16-bit file holds half of that.
    constexpr sf_count_t frames = sf_count_t{1} << 23;
    constexpr std::size_t samples_bytes = frames * 2 * sizeof(float);
    // Half the size of the 32 MiB entry, so a load that kept a whole copy of it beside the samples
    // could not stay within the limit.
    constexpr std::size_t beside = std::size_t{16} << 20;
    const auto wav = tmp / "long.wav";
    osr::test::write_long_audio_file(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, frames,
                                     osr::test::two_tones);
    const auto bundle = tmp / "long.osrmelvador";
    {
        const auto bytes = osr::test::read_bytes(wav);
        auto archive = osr::util::zip_archive::open(bundle.string(), ZIP_CREATE | ZIP_TRUNCATE);
        archive.add_bytes("deflated.wav", bytes);
        // Switches off compression for the entry just added and no other, so the same bytes are in
        // the archive once deflated and once stored.
        archive.store_uncompressed(archive.add_bytes("stored.wav", bytes));
        archive.close();
    }
    const osr::persist::box<std::string> content{osr::test::read_bytes(bundle)};
    // Either 64 + 16 = 80 MiB for everything, or 16 MiB where the samples are not counted.
    const std::size_t limit =
        osr::test::address_space_can_be_limited() ? samples_bytes + beside : beside;
    struct source
    {
        const char* name;
        audio_file_path path;
        bool from_content;
    };
    // The plain file goes first as the measure: the entries have to manage with the same limit.
    const source sources[] = {
        {"file on disk", wav.string(), false},
        {"stored entry", make_bundled_path(bundle.string(), "stored.wav"), false},
        {"deflated entry", make_bundled_path(bundle.string(), "deflated.wav"), false},
        {"stored entry in memory", make_bundled_path("memory", "stored.wav"), true},
        {"deflated entry in memory", make_bundled_path("memory", "deflated.wav"), true},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        // The queue and the store are made inside the limited run, so that the decode takes place
        // there too. An empty report means success; otherwise it says what went wrong.
        const auto report = osr::test::run_with_memory_limit(limit, [&]() -> std::string {
            osr::test::queued_workers queued;
            auto store = osr::test::make_cache_app_store(queued);
            if (s.from_content)
                store.dispatch(audio_cache_action{
                    load_audio_from_bundle_content_action{aid(1), s.path, content}});
            else
                store.dispatch(reconcile_action{files_of({{1, s.path}})});
            queued.run_all();
            const auto* b = find_audio(store.get().cache, aid(1));
            if (b == nullptr)
                return "not decoded";
            return b->frames() == frames ? "" : "decoded " + std::to_string(b->frames().value);
        });
        EXPECT_EQ(report, "");
    }
}

// --- writing ---------------------------------------------------------------

TEST_F(audio_loading, save_audio_to_file_keeps_rate_and_channels)
{
    const auto mono = audio::make_mono_buffer({0.25f, -0.25f, 0.5f}, 48000);
    save_audio_to_file(mono, (tmp / "mono.wav").string());
    // Read back with the test's own reader and not with load_audio_from_path, so the rate and
    // channels checked are those in the file.
    const auto back = osr::test::read_audio_file(tmp / "mono.wav");
    EXPECT_EQ(back.channels, 1);
    EXPECT_EQ(back.sample_rate, 48000);
    EXPECT_EQ(back.frames(), 3);

    // Each channel brings its own samples and rate. Two samples a channel are two frames when
    // loaded, not four.
    audio::stereo_buffer stereo{{{0.1f, 0.2f}, 44100}, {{0.3f, 0.4f}, 44100}};
    save_audio_to_file(stereo, (tmp / "stereo.wav").string());
    EXPECT_EQ(osr::test::read_audio_file(tmp / "stereo.wav").channels, 2);
    EXPECT_EQ(load_audio_from_path((tmp / "stereo.wav").string()).frames(), 2);
}

// A recording's file name may use all 255 bytes; its temporary name fits too.
TEST_F(audio_loading, save_audio_to_file_takes_every_name_that_fits)
{
    const auto b = audio::make_mono_buffer({0.25f, -0.25f}, 8000);
    const auto dir = tmp / "out";
    fs::create_directory(dir);
    for (const std::size_t size : {238, 239, 254, 255}) {
        // The four letters of ".wav" count towards the name's length: for 255 there are 251 times
        // 'r' before them.
        const std::string name = std::string(size - 4, 'r') + ".wav";
        // Over the empty file that reserves the name, as a recording does.
        osr::test::write_bytes(dir / name, "");
        save_audio_to_file(b, (dir / name).string());
        EXPECT_EQ(load_audio_from_path((dir / name).string()).frames(), 2) << size;
        // The listing must show the finished file alone, so the temporary file has to be gone once
        // the save returns.
        EXPECT_EQ(osr::test::names_in(dir), std::vector<std::string>{name}) << size;
        fs::remove(dir / name);
    }
    // 252 + 4 = 256 bytes, one more than a name may have. The save must throw and leave nothing in
    // the folder.
    EXPECT_THROW(save_audio_to_file(b, (dir / (std::string(252, 'r') + ".wav")).string()),
                 std::runtime_error);
    EXPECT_TRUE(osr::test::names_in(dir).empty());
}

TEST_F(audio_loading, save_audio_to_file_reports_write_failures)
{
    const auto b = audio::make_mono_buffer(osr::persist::array<float>(8192, 0.5f), 44100);
    // On Linux /dev/full can be opened but every write to it fails for lack of space, so the error
    // has to be noticed while writing. The second path fails earlier, as its folder does not
    // exist.
    EXPECT_THROW(save_audio_to_file(b, "/dev/full"), std::runtime_error);
    EXPECT_THROW(save_audio_to_file(b, (tmp / "no" / "such" / "x.wav").string()),
                 std::runtime_error);
}

} // namespace

// A save and collect that cannot collect, as a host meets it through the
// editor's store: into a folder it cannot write (a file where the folder
// should be, a read-only disk), onto a full disk, into a folder that does not
// exist, or cancelled. Its future completes, the notice says which file and
// why, nothing it made stays, and the cache and the document are as they
// were: a later export packs every sound. Real bundles, real files, small
// disks of their own in a mount namespace.

#include "osr/model/app/app_queries.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/model/documents/document_audio.hpp"
#include "tests/model/app/app_fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/forked.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;

enum class fault {
    file_for_folder, // "collected" is a file
    read_only,       // the target's disk is mounted read-only
    full,            // the target's disk has room for little
    missing_folder,  // the target's folder does not exist
    cancelled,       // the user cancels the job
};

struct outcome_of
{
    std::string text;
    std::string secondary;
};

// Opens the bundle at `bundle` from a roomy folder, edits it, saves and
// collects it at `target` with `f` in the way, and checks what the user sees.
// Returns what went otherwise.
std::string collect_fails(const std::string& bundle, const fs::path& target, fault f,
                          const fs::path& roomy, const std::string& reason_part)
{
    std::string wrong;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok)
            wrong += what + "\n";
    };
    osr::test::settling_workers pool{1};
    auto store = osr::test::make_app_store(pool);
    store->dispatch(load_action{bundle});
    if (!pool.settle())
        return "the bundle does not load";
    const auto cache_before = store->get().audio_cache;
    store->dispatch(history_action{
        record_action{edit_action{arrangement_action{change_bpm_action{96, {}}}},
                      history_time{std::chrono::system_clock::now() + std::chrono::hours{1}}}});

    // Held back until the job has been asked for, so that a cancel reaches it.
    std::promise<void> go;
    pool.post([gate = go.get_future().share()] { gate.wait(); });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    store->dispatch(save_and_collect_audio_action{target.string()}).then([ended] {
        *ended = true;
    });
    if (f == fault::cancelled) {
        const auto& messages = store->get().messenger.messages;
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].id == "collect_audio")
                store->dispatch(messenger_action{cancel_at_index_action{i}});
    }
    go.set_value();
    if (!pool.settle())
        return "the collect does not end";
    const auto& app = store->get();
    expect(*ended, "the future did not complete");
    expect(is_dirty(app), "the document is clean");
    expect(!fs::exists(target), "the document was written");
    expect(app.audio_cache.entries == cache_before.entries, "the cache does not name the bundle");
    const message* told = nullptr;
    for (const auto& m : app.messenger.messages)
        if (m.kind == message_notice)
            told = &m;
    if (!told)
        return wrong + "no notice";
    if (f == fault::missing_folder) {
        expect(told->text == "Could not save document: " + target.string(),
               "the notice says " + told->text);
    } else if (f == fault::cancelled) {
        expect(told->text == "collect audio has been cancelled", "the notice says " + told->text);
    } else {
        expect(told->text == "Could not collect audio files", "the notice says " + told->text);
        expect(told->secondary_text.find((target.parent_path() / "collected").string()) !=
                   std::string::npos,
               "the second line names no file: " + told->secondary_text);
    }
    expect(told->secondary_text.find(reason_part) != std::string::npos,
           "the second line gives no reason: " + told->secondary_text);
    // Nothing it made stays.
    const auto collected = target.parent_path() / "collected";
    if (f == fault::file_for_folder)
        expect(fs::is_regular_file(collected), "the file in the folder's place went");
    else
        expect(!fs::exists(collected), "the collect folder stays");

    // The audio is still where the cache says: an export elsewhere packs it all.
    const auto out = (roomy / "out.osrmelvador").string();
    store->dispatch(bundle_action{export_action{out, std::nullopt, false, false}});
    if (!pool.settle())
        return wrong + "the export does not end";
    try {
        auto [document, cache] = load_document_and_audio(out);
        expect(cache.entries.size() == 2 && audio_cache_loaded(cache),
               "the export does not hold every sound");
        expect(document.arrangement.bpm == 96, "the export lost the edit");
    } catch (const std::exception& e) {
        wrong += std::string{"the export does not open: "} + e.what() + "\n";
    }
    return wrong;
}

TEST(failed_collect, a_collect_that_cannot_be_done_ends_and_leaves_all_as_it_was)
{
    const struct
    {
        const char* what;
        fault f;
        bool own_disk;
        const char* reason; // part of the second line
    } rows[] = {
        {"a file where the collect folder should be", fault::file_for_folder, false,
         "Not a directory"},
        {"a read-only disk", fault::read_only, true, "Read-only file system"},
        {"a full disk", fault::full, true, "No space left on device"},
        {"a folder that does not exist", fault::missing_folder, false,
         "can only relativize to directory"},
        {"cancelled", fault::cancelled, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        osr::test::temp_dir tmp;
        fs::create_directories(tmp.path() / "made");
        const auto bundle = (tmp.path() / "song.osrmelvador").string();
        osr::test::write_two_file_bundle(tmp.path() / "made", bundle, 1.0);
        fs::remove_all(tmp.path() / "made");
        const auto disk = tmp.path() / "disk";
        fs::create_directories(disk);
        auto target = disk / "song.osrmelvador";
        if (row.f == fault::missing_folder)
            target = disk / "nowhere" / "song.osrmelvador";
        if (row.f == fault::file_for_folder)
            osr::test::write_bytes(disk / "collected", "a file where the folder should be");
        if (!row.own_disk) {
            EXPECT_EQ(collect_fails(bundle, target, row.f, tmp.path(), row.reason), "");
            continue;
        }
        auto report = osr::test::run_in_mount_namespace([&]() -> std::string {
            if (row.f == fault::read_only) {
                osr::test::mount_tmpfs(disk, 1 << 20);
                osr::test::remount_read_only(disk, 1 << 20);
            } else {
                osr::test::mount_tmpfs(disk, 256 * 1024);
                // Room for the first file's start only.
                osr::test::fill_disk_but(disk, 4);
            }
            return collect_fails(bundle, target, row.f, tmp.path(), row.reason);
        });
        if (report.refused)
            GTEST_SKIP() << report.text;
        EXPECT_EQ(report.text, "");
    }
}

} // namespace

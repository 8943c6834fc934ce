#include "osr/model/documents/audio_collect.hpp"

#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace osr::model;

// The document keeps changing its audio while decodes run on four threads and
// report from there: once everything settles, the cache holds exactly the last
// map's files, each decoded from its own path.
TEST(audio_cache_concurrency, settles_on_the_last_document_map)
{
    // Also sets the logger up before the workers first log.
    osr::test::log_capture log;
    osr::test::temp_dir tmp;
    std::vector<std::string> paths;
    for (int k = 0; k < 12; ++k) {
        paths.push_back((tmp / ("f" + std::to_string(k) + ".wav")).string());
        osr::test::write_audio_file(paths.back(), osr::test::make_sine(440, 0.01, 8000 + 1000 * k));
    }
    osr::util::thread_pool_workers pool{4};
    auto store = osr::test::make_cache_app_store(pool);

    audio_files_map last;
    for (int round = 0; round < 40; ++round) {
        audio_files_map files;
        for (std::uint64_t id = 1; id <= 6; ++id) {
            if ((round + id) % 5 == 0)
                continue; // dropped for this round
            files = files.set({id, 0}, paths[(id + static_cast<std::uint64_t>(round)) % 12]);
        }
        store.dispatch(osr::test::reconcile_action{files});
        last = files;
    }
    pool.join();

    const auto& cache = store.get().cache;
    EXPECT_EQ(cache.entries.size(), last.size());
    for (const auto& [id, path] : last) {
        const auto* entry = cache.entries.find(id);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->path, path);
        const auto* buffer = find_audio(cache, id);
        ASSERT_NE(buffer, nullptr);
        const auto k = std::stoi(path.substr(path.rfind('f') + 1));
        EXPECT_EQ(buffer->sample_rate(), 8000 + 1000 * k);
    }
    EXPECT_TRUE(store.get().messages.messages.empty());
}

// A cancellation from the host's thread while the collect job copies: the job
// ends either with every file copied and its message dismissed, or with the
// cancellation notice in the message's slot and no file copied.
TEST(audio_cache_concurrency, collect_cancelled_while_it_copies)
{
    osr::test::log_capture log;
    osr::test::temp_dir tmp;
    std::filesystem::create_directories(tmp / "src");
    audio_relink_map files;
    for (std::uint64_t n = 1; n <= 40; ++n) {
        const auto name = std::to_string(n) + ".wav";
        osr::test::write_bytes(tmp / "src" / name, std::string(4096, 'x'));
        files = files.set(
            {n, 0}, {(tmp / "src" / name).string(), (tmp / "doc" / "collected" / name).string()});
    }
    osr::util::thread_pool_workers pool{2};
    auto store = osr::test::make_cache_app_store(pool);
    store.dispatch(audio_cache_action{relink_and_collect_audio_action{files}});
    store.dispatch(messenger_action{cancel_at_index_action{0}});
    pool.join();

    const auto& messages = store.get().messages.messages;
    std::size_t copied = 0;
    for (const auto& [id, paths] : files)
        copied += std::filesystem::exists(paths.second) ? 1 : 0;
    if (messages.empty()) {
        EXPECT_EQ(copied, files.size());
    } else {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "collect audio has been cancelled");
        // A cancelled collect takes away what it copied.
        EXPECT_EQ(copied, 0u);
    }
}

} // namespace

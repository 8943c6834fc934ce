#include "osr/model/documents/audio_loading.hpp"

#include "tests/model/documents/fixture.hpp"
#include "tests/support/audio_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace osr::model;

// The document keeps changing its audio while decodes run on four threads and
// report from there: once everything settles, the cache holds exactly the last
// map's files, each decoded from its own path.
TEST(audio_cache_concurrency, settles_on_the_last_document_map)
{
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

} // namespace

/*
 * Loads a document, then decodes its audio on a thread pool while the calling thread waits. The
 * tasks share the cache atom, the failure list and the pending count, the last two guarded by one
 * mutex. Each task lowers the count whether or not its file decoded, and the one that reaches zero
 * wakes the caller.
 */
#include "osr/model/documents/document_audio.hpp"

#include "osr/format/load_document.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/persist/atom.hpp"
#include "osr/util/log.hpp"
#include "osr/util/workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace osr::model {

document_and_audio load_document_and_audio(std::string path)
{
    const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
    document_t document = load_document(absolute, document_location_none{});
    const auto files = document.arrangement.audio_files;

    persist::atom<audio_cache> cache{persist::box<audio_cache>{audio_cache{}}};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t pending = files.size();
    std::vector<audio_load_failure> failures;
    {
        // Releases the mutex on return, which the task needs: it locks the same non-recursive
        // mutex again to count down.
        const auto failed = [&](audio_file_id id, audio_file_path p, std::string why) {
            std::lock_guard lock{mutex};
            failures.push_back({id, std::move(p), std::move(why)});
        };
        util::thread_pool_workers pool;
        for (const auto& [id, audio_path] : files) {
            // Copies id and audio_path, since the loop's references may not outlast the iteration.
            // The rest is captured by reference and declared outside the pool's block.
            pool.post([&, id = id, audio_path = audio_path] {
                try {
                    // Decoded outside any lock; the cache entry shares the
                    // buffer's blocks.
                    audio::stereo_buffer buffer = load_audio_from_path(audio_path);
                    // Builds on the cache it is handed, so entries stored by other tasks are kept.
                    cache.update([&](const audio_cache& c) {
                        audio_cache next = c;
                        next.entries = next.entries.set(id, {audio_path, buffer});
                        return next;
                    });
                } catch (const std::exception& e) {
                    util::logger()->warn("error while loading audio ({}): {}", audio_path,
                                         e.what());
                    failed(id, audio_path, e.what());
                } catch (...) {
                    // Counted like any failure, so that the caller never waits forever.
                    util::logger()->warn("error while loading audio ({}): unknown error",
                                         audio_path);
                    failed(id, audio_path, "unknown error");
                }
                std::lock_guard lock{mutex};
                if (--pending == 0)
                    finished.notify_all();
            });
        }
        std::unique_lock lock{mutex};
        // With no audio files the count starts at 0 and this returns at once.
        finished.wait(lock, [&] { return pending == 0; });
    }
    // Failures arrive in the order tasks finish; the id settles ties between entries with one
    // path.
    std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
        return std::tie(a.path, a.id) < std::tie(b.path, b.id);
    });
    document_and_audio result;
    result.first = std::move(document);
    result.second = cache.load().get();
    result.failures = std::move(failures);
    return result;
}

int most_common_sample_rate(const audio_cache& cache)
{
    std::unordered_map<int, std::size_t> counts;
    for (const auto& [id, entry] : cache.entries) {
        if (const auto* buffer = std::get_if<audio::stereo_buffer>(&entry.data))
            ++counts[buffer->sample_rate()];
    }
    // Also keeps best from being end() when it is dereferenced below.
    if (counts.empty())
        return 44100;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        // One buffer at 44100 and two at 48000 give 48000.
        if (it->second > best->second)
            best = it;
    }
    return best->first;
}

} // namespace osr::model

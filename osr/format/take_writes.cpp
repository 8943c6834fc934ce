#include "osr/format/take_writes.hpp"

#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace osr::model {

namespace fs = std::filesystem;

namespace {

struct registry
{
    std::mutex mutex;
    std::condition_variable settled;
    std::unordered_map<std::string, take_phase> takes;
};

registry& takes()
{
    static registry r;
    return r;
}

std::string key(const std::string& path)
{
    return fs::path{path}.lexically_normal().string();
}

std::atomic<std::int64_t> wait_millis{default_take_write_wait.count()};

} // namespace

void mark_take(const std::string& path, take_phase phase) noexcept
{
    if (path.empty())
        return;
    auto& r = takes();
    try {
        auto k = key(path);
        const std::lock_guard lock{r.mutex};
        r.takes[std::move(k)] = phase;
    } catch (const std::exception& e) {
        util::logger()->error("a take in progress could not be noted ({}): {}", path, e.what());
    }
}

void take_settled(const std::string& path) noexcept
{
    if (path.empty())
        return;
    auto& r = takes();
    std::optional<std::string> k;
    try {
        k = key(path);
    } catch (...) {
        // The recorder's own paths are normal already: found as they are.
    }
    {
        const std::lock_guard lock{r.mutex};
        r.takes.erase(k ? *k : path);
    }
    r.settled.notify_all();
}

std::optional<take_phase> take_in_progress(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    auto& r = takes();
    const auto k = key(path);
    const std::lock_guard lock{r.mutex};
    const auto it = r.takes.find(k);
    if (it == r.takes.end())
        return std::nullopt;
    return it->second;
}

std::chrono::milliseconds take_write_wait() noexcept
{
    return std::chrono::milliseconds{wait_millis.load(std::memory_order_relaxed)};
}

void set_take_write_wait(std::chrono::milliseconds wait) noexcept
{
    wait_millis.store(std::max<std::int64_t>(0, wait.count()), std::memory_order_relaxed);
}

std::vector<std::string> wait_for_take_writes(const std::vector<std::string>& paths,
                                              std::chrono::milliseconds wait)
{
    std::vector<std::string> keys;
    for (const auto& p : paths)
        if (!p.empty())
            keys.push_back(key(p));
    auto& r = takes();
    std::vector<std::string> writing;
    auto still_writing = [&] {
        writing.clear();
        for (const auto& k : keys)
            if (auto it = r.takes.find(k); it != r.takes.end() && it->second == take_phase::writing)
                writing.push_back(k);
        return !writing.empty();
    };
    std::unique_lock lock{r.mutex};
    r.settled.wait_for(lock, wait, [&] { return !still_writing(); });
    return writing;
}

void settle_takes_for_save(const document_t& document, const std::string& path,
                           const std::vector<std::string>& temporary_folders)
{
    std::vector<std::string> files;
    for (const auto& [id, text] : document.arrangement.audio_files)
        if (!is_bundle_path_format(text))
            files.push_back(text);
    const auto wait = take_write_wait();
    if (const auto writing = wait_for_take_writes(files, wait); !writing.empty())
        throw std::runtime_error(fmt::format(
            "the recording {} is still being written after {} s; save again once it is written",
            writing.front(), std::chrono::duration<double>(wait).count()));
    // What killed writes of takes left, which no later write of the same
    // name would clear: each take gets a name of its own.
    std::vector<fs::path> folders{fs::path{path}.parent_path() / "recordings"};
    for (const auto& f : temporary_folders)
        folders.emplace_back(f);
    for (const auto& f : folders)
        if (const auto n = util::remove_stale_temporaries_in(f); n > 0)
            util::logger()->info("removed {} file(s) that killed writes left in {}", n, f.string());
}

} // namespace osr::model

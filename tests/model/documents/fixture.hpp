#pragma once

// A small application around the audio cache and the message list, run by a
// store on the manual loop with a real worker pool. Every action it applies is
// logged, so tests can read the sequence the effects produced.

#include "osr/model/app/messenger.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/store/store.hpp"
#include "osr/util/workers.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace osr::test {

struct reconcile_action
{
    model::audio_files_map files;
};

using cache_app_action =
    std::variant<model::audio_cache_action, model::messenger_action, reconcile_action>;

struct cache_app
{
    model::audio_cache cache;
    model::messenger messages;
    // "start <path>", "ok <path>", "error <path>", "forget", "message <kind> <id> <progress>
    // <text>", "dismiss <id>" for every action applied, in order.
    std::vector<std::string> log;
    bool operator==(const cache_app&) const = default;
};

using cache_app_deps = store::deps<util::workers&>;
using cache_app_effect = store::effect<cache_app_action, cache_app_deps>;

inline std::string describe(const model::audio_cache_action& a)
{
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, model::load_audio_start_action>)
                return "start " + x.path;
            else if constexpr (std::is_same_v<T, model::load_audio_ok_action>)
                return "ok " + x.path;
            else if constexpr (std::is_same_v<T, model::load_audio_error_action>)
                return "error " + x.path;
            else if constexpr (std::is_same_v<T, model::forget_audio_action>)
                return "forget";
            else if constexpr (std::is_same_v<T, model::load_audio_action>)
                return "load " + x.path;
            else if constexpr (std::is_same_v<T, model::load_audio_from_bundle_content_action>)
                return "load content " + x.path;
            else if constexpr (std::is_same_v<T, model::follow_collected_audio_action>)
                return "follow copies";
            else
                return "relink";
        },
        a);
}

inline std::string describe(const model::messenger_action& a)
{
    if (const auto* m = std::get_if<model::message>(&a))
        return fmt::format("message {} {} {} {}", m->kind, m->id, m->progress, m->text);
    if (const auto* d = std::get_if<model::dismiss_message_by_id_action>(&a))
        return "dismiss " + d->id;
    return "other message action";
}

inline std::pair<cache_app, cache_app_effect> update(cache_app app, cache_app_action action)
{
    if (auto* a = std::get_if<model::audio_cache_action>(&action)) {
        app.log.push_back(describe(*a));
        auto [cache, effect] = model::update(std::move(app.cache), std::move(*a));
        app.cache = std::move(cache);
        return {std::move(app), std::move(effect)};
    }
    if (auto* a = std::get_if<model::messenger_action>(&action)) {
        app.log.push_back(describe(*a));
        auto [messages, effect] = model::update(std::move(app.messages), std::move(*a));
        app.messages = std::move(messages);
        return {std::move(app), std::move(effect)};
    }
    auto [cache, effect] =
        model::update_audio_cache(std::move(app.cache), std::get<reconcile_action>(action).files);
    app.cache = std::move(cache);
    return {std::move(app), std::move(effect)};
}

using cache_app_store = store::store<cache_app_action, cache_app, cache_app_deps>;

inline cache_app_store make_cache_app_store(util::workers& workers)
{
    return cache_app_store{cache_app{}, update, store::with_manual_event_loop{},
                           store::make_deps(std::ref(workers))};
}

// Holds plain tasks until the test releases them, one at a time, onto a real
// pool; cancellable jobs go to the pool at once.
class gated_workers final : public util::workers
{
public:
    explicit gated_workers(util::workers& pool) : pool_{pool} {}

    void post(std::function<void()> task) override
    {
        std::lock_guard lock{mutex_};
        held_.push_back(std::move(task));
    }
    void post(util::uuid_for<util::work_tag> id,
              std::function<void(util::cancellation_token)> job) override
    {
        pool_.post(id, std::move(job));
    }
    void cancel(util::uuid_for<util::work_tag> id) override { pool_.cancel(id); }

    std::size_t held() const
    {
        std::lock_guard lock{mutex_};
        return held_.size();
    }

    // Runs the i-th task held on the pool and waits until it has finished.
    void release(std::size_t i)
    {
        std::function<void()> task;
        {
            std::lock_guard lock{mutex_};
            task = std::move(held_.at(i));
        }
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        pool_.post([&] {
            task();
            std::lock_guard l{m};
            done = true;
            cv.notify_all();
        });
        std::unique_lock l{m};
        cv.wait(l, [&] { return done; });
    }

private:
    util::workers& pool_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> held_;
};

} // namespace osr::test

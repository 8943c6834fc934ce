/*
 * Checks the effects that ask for loads and saves and the one that reports audio engine errors,
 * using a small store built from the real reducers. An effect dispatches an action, update_files
 * logs it if it is a request and hands it to the matching reducer, and the effect that comes back
 * runs with the worker pool. Tests that need the outcome join the pool before they read the state.
 * Two tests use a bare context instead, which only collects the actions, so nothing is loaded
 * there.
 */
#include "osr/model/app/document_effects.hpp"

#include "osr/audio/settings.hpp"
#include "osr/format/load_document.hpp"
#include "osr/format/recordings.hpp"
#include "osr/format/save_document.hpp"
#include "osr/model/settings/session_paths.hpp"
#include "osr/store/store.hpp"
#include "osr/util/workers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace osr::model;
namespace fs = std::filesystem;
namespace store = osr::store;

// --- a store around the document cache and the messages, logging every request

using files_action = std::variant<document_cache_action, audio_cache_action, messenger_action>;

// Holds just the state that the three kinds of action change, so a test sees the document effects
// without the rest of the editor.
struct files_app
{
    document_cache documents;
    audio_cache audio;
    messenger messages;
    std::vector<document_cache_action> requests; // the load and save requests applied
};

using files_deps = store::deps<osr::util::workers&, store::dep::opt<app_dirs>>;
using files_effect = store::effect<files_action, files_deps>;

// Routes an action by its type to the reducer of one part of the state. That part is moved out,
// updated and put back, and the reducer's effect is passed on for the store to run.
std::pair<files_app, files_effect> update_files(files_app app, files_action action)
{
    return std::visit(
        [&](auto&& a) -> std::pair<files_app, files_effect> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, document_cache_action>) {
                // Other cache actions, such as those that bring back a result, are not logged. A
                // size of 1 therefore means one request, however many actions followed it.
                if (std::holds_alternative<load_document_action>(a) ||
                    std::holds_alternative<save_document_action>(a) ||
                    std::holds_alternative<load_document_from_bundle_content_action>(a))
                    app.requests.push_back(a);
                // The log took its copy above, since the action is moved away here.
                auto [next, effect] = update(std::move(app.documents), std::move(a));
                app.documents = std::move(next);
                return {std::move(app), std::move(effect)};
            } else if constexpr (std::is_same_v<T, audio_cache_action>) {
                auto [next, effect] = update(std::move(app.audio), std::move(a));
                app.audio = std::move(next);
                return {std::move(app), std::move(effect)};
            } else {
                auto [next, effect] = update(std::move(app.messages), std::move(a));
                app.messages = std::move(next);
                return {std::move(app), std::move(effect)};
            }
        },
        std::move(action));
}

using files_store = store::store<files_action, files_app, files_deps>;

// The pool is declared before any store a test makes, so it outlives them all.
class document_effects : public osr::test::temp_dir_test
{
protected:
    osr::util::thread_pool_workers pool{2};
    osr::util::workers& workers = pool;

    // The folders are an optional dependency: without them the store is still valid, and an effect
    // has to cope with their absence.
    files_store make_store(bool with_dirs)
    {
        if (with_dirs)
            return files_store{files_app{}, update_files, store::with_manual_event_loop{},
                               store::make_deps(std::ref(workers), dirs)};
        return files_store{files_app{}, update_files, store::with_manual_event_loop{},
                           files_deps{store::make_deps(std::ref(workers))}};
    }

    // Runs `effect` in `s`; the flag is raised when its future completes.
    template <class E> std::shared_ptr<std::atomic<bool>> run(files_store& s, const E& effect)
    {
        // The flag is shared with the callback, so it stays alive whichever side ends first, and
        // it is atomic in case the future completes on a pool thread.
        auto done = std::make_shared<std::atomic<bool>>(false);
        files_effect{effect}(s).then([done] { *done = true; });
        return done;
    }

    app_dirs dirs{(tmp / "config").string(), (tmp / "data").string()};
};

// The gain is a mark that tells one document from another after a trip through the file.
document_t song(float gain)
{
    document_t d;
    d.arrangement.master_gain = gain;
    return d;
}

TEST_F(document_effects, a_load_asks_the_cache_once_with_no_location_and_waits_for_it)
{
    auto s = make_store(false);
    const auto path = (tmp / "song.osrmelvador").string();
    (void)save_document(path, song(0.5f), {}, document_location_none{});
    const auto effect = load_document_effect(path);
    auto done = run(s, effect);
    pool.join();
    const auto& app = s.get();
    ASSERT_EQ(app.requests.size(), 1u);
    const auto& load = std::get<load_document_action>(app.requests[0]);
    EXPECT_EQ(load.path, path);
    EXPECT_TRUE(std::holds_alternative<document_location_none>(load.location));
    // get_if gives null both when the path is not in the cache and when the cache holds an error
    // for it, so the one check below covers both.
    const auto* doc = std::get_if<document_t>(app.documents.documents.find(path));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->arrangement.master_gain, 0.5f);
    EXPECT_TRUE(*done);
}

// An effect is a value that can be run again, so a run must not move the path out of it. The file
// need not exist, because the context only records what is asked.
TEST_F(document_effects, an_effect_run_twice_asks_twice_with_equal_actions)
{
    std::vector<load_document_action> seen;
    store::manual_event_loop loop;
    store::context<load_document_action> ctx{[&](load_document_action a) { seen.push_back(a); },
                                             loop};
    const auto effect = load_document_effect("/x/a.osrmelvador");
    effect(ctx);
    effect(ctx);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/x/a.osrmelvador");
    EXPECT_EQ(seen[1].path, seen[0].path);
    EXPECT_EQ(seen[1].location, seen[0].location);
}

// The returned future is not valid, which means there is nothing to wait for, even though the
// dispatch handed back one that stays pending.
TEST_F(document_effects, bundle_content_is_shared_and_the_effect_completes_at_once)
{
    std::vector<load_document_from_bundle_content_action> seen;
    store::manual_event_loop loop;
    // A dispatch that never completes: the effect must not wait for it.
    auto [never, pending] = store::promise::with_loop(loop);
    store::context<load_document_from_bundle_content_action> ctx{
        [&, pending = pending](load_document_from_bundle_content_action a) {
            seen.push_back(std::move(a));
            return pending;
        },
        loop};
    const osr::persist::box<std::string> content{std::string(64, 'z')};
    const auto effect = load_document_from_bundle_content_effect("song", content);
    const auto f = effect(ctx);
    EXPECT_FALSE(f.valid());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "song");
    // Asks for the same box rather than equal text, so a copy of the 64 characters on the way
    // would fail here.
    EXPECT_TRUE(seen[0].content.identical(content));
    (void)never;
}

TEST_F(document_effects, bundle_content_loads_through_the_cache)
{
    auto s = make_store(false);
    const osr::persist::box<std::string> junk{std::string{"not a bundle"}};
    auto done = run(s, load_document_from_bundle_content_effect("song", junk));
    // Checked before the join on purpose: the effect is complete while the load itself may still
    // be running.
    EXPECT_TRUE(*done);
    pool.join();
    ASSERT_EQ(s.get().requests.size(), 1u);
    // Content that cannot be read ends as an error stored under its path, not as an exception.
    EXPECT_TRUE(std::holds_alternative<document_data_load_error>(
        *s.get().documents.documents.find("song")));
}

// Without app_dirs there is no sessions folder to take recordings from: the
// save goes on with the temporary folder alone, and says so once.
TEST_F(document_effects, a_save_without_app_dirs_saves_with_the_temporary_folder_alone)
{
    // The capture starts before the save so that it sees the warning, which is counted below to
    // show that it comes once.
    osr::test::log_capture log;
    auto s = make_store(false);
    const auto path = (tmp / "a.osrmelvador").string();
    auto done = run(s, save_document_effect(path, song(1.0f)));
    pool.join();
    ASSERT_EQ(s.get().requests.size(), 1u);
    EXPECT_EQ(std::get<save_document_action>(s.get().requests[0]).recording_dirs,
              std::vector<std::string>{get_temporary_recordings_path().string()});
    // Reads the file from disk again, so the check does not rely on what the cache holds.
    EXPECT_EQ(load_document(path, document_location_none{}).arrangement.master_gain, 1.0f);
    EXPECT_TRUE(*done);
    EXPECT_EQ(log.count("warning "), 1u) << log.text();
    EXPECT_TRUE(log.contains("warning recordings in the sessions folder stay there on save: the "
                             "store has no osr::model::app_dirs"))
        << log.text();
}

TEST_F(document_effects, a_save_names_the_recordings_folders_and_writes_the_file)
{
    auto s = make_store(true);
    const auto path = (tmp / "a.osrmelvador").string();
    auto done = run(s, save_document_effect(path, song(0.25f)));
    pool.join();
    const auto& app = s.get();
    ASSERT_EQ(app.requests.size(), 1u);
    const auto& save = std::get<save_document_action>(app.requests[0]);
    EXPECT_EQ(save.path, path);
    EXPECT_EQ(save.document, song(0.25f));
    // Comparing whole vectors fixes the order as well: the temporary folder first, then the
    // sessions folder under the data folder.
    EXPECT_EQ(save.recording_dirs,
              (std::vector<std::string>{get_temporary_recordings_path().string(),
                                        (fs::path{dirs.data_dir} / "sessions").string()}));
    EXPECT_TRUE(std::holds_alternative<document_t>(*app.documents.documents.find(path)));
    EXPECT_EQ(load_document(path, document_location_none{}).arrangement.master_gain, 0.25f);
    EXPECT_TRUE(*done);
}

// Configuration errors share one message id, so a new one takes the place of the last. With
// "other" already there, two such errors leave two messages, not three.
TEST_F(document_effects, audio_engine_errors_keep_one_configuration_notice)
{
    osr::test::log_capture log;
    auto s = make_store(false);
    const store::context<messenger_action> ctx = s;
    // Returns a copy of the list as it is at each call, so later checks do not look at an old
    // state.
    const auto messages = [&] { return s.get().messages.messages; };
    s.dispatch(messenger_action{message{message_notice, "other", {}, {}, 0.0f, {}}});

    audio_engine_error(ctx, osr::audio::error_type::config, "no device {0}");
    audio_engine_error(ctx, osr::audio::error_type::config, "bad rate");
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1],
              (message{message_notice, "bad rate", {}, "audio_engine::config", 0.0f, {}}));

    // Errors of these two kinds go to the log alone, which is why the count stays at 2.
    audio_engine_error(ctx, osr::audio::error_type::system, "stream died");
    audio_engine_error(ctx, osr::audio::error_type::file, "disk full");
    EXPECT_EQ(messages().size(), 2u);
    EXPECT_TRUE(log.contains("stream died"));
    EXPECT_TRUE(log.contains("disk full"));

    // Clearing removes the message with the configuration id and must leave "other", which has no
    // id, in place.
    audio_engine_error(ctx, osr::audio::error_type::clear, "");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "other");
    pool.join();
}

} // namespace

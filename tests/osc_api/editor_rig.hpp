#pragma once

// The editor's own store under the remote control: the application state with
// a loaded document, on the Asio loop, and the player over its readers, with
// the narrow actions of the player and the service wrapped as the
// application's. Compiled in editor_rig.cpp and editor_rig_player.cpp: the
// application's actions, store and readers are not instantiated in the test.

#include "osr/audio/engine.hpp"
#include "osr/model/app/app_store.hpp"
#include "osr/osc_api/service.hpp"
#include "osr/playback/arrangement_player.hpp"
#include "osr/util/workers.hpp"

#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>

namespace osr::osc_api::testing {

struct test_app;

using editor_store =
    store::store<model::melvador_app_action, model::melvador_app, model::melvador_app_deps>;

// A store whose history holds `app`'s arrangement as a loaded document
// (without expansion or dynamic play), on `io`'s loop.
std::unique_ptr<editor_store> make_editor_store(const test_app& app, boost::asio::io_context& io,
                                                util::workers& workers);

// The player over the store's history, editor and audio cache; build and
// destroy it on the store's thread.
std::unique_ptr<playback::arrangement_player> make_editor_player(audio::engine& engine,
                                                                 editor_store& app);

// The service's context over the store: edits of the arrangement are recorded
// in the history as the editor records its own.
service::context_type editor_service_context(editor_store& app);

// Runs `f` on the store's thread and waits for it.
template <class F> auto run_on_store(editor_store& app, F f) -> decltype(f())
{
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    app.loop().post([&task] { task(); });
    return done.get();
}

} // namespace osr::osc_api::testing

/*
 * Builds the application's store around one document: the arrangement goes into a document, a
 * loaded action puts that document into a new history, and the history becomes part of the store's
 * initial state. The workers and the HTTP client are handed over by reference, so both have to
 * outlive the store.
 */
#include "tests/osc_api/editor_rig.hpp"

#include "osr/model/app/app_reducer.hpp"
#include "osr/model/editor/editor.hpp"
#include "osr/store/asio_event_loop.hpp"
#include "tests/osc_api/osc_app.hpp"
#include "tests/support/offline_http_client.hpp"

#include <chrono>
#include <functional>
#include <utility>

namespace osr::osc_api::testing {

std::unique_ptr<editor_store> make_editor_store(const test_app& app, boost::asio::io_context& io,
                                                util::workers& workers)
{
    model::melvador_app initial;
    model::document_t doc;
    doc.arrangement = app.arrangement;
    doc.editor = model::reset_editor(model::editor{}, doc.arrangement);
    // Set after the reset, which replaces the whole editor, and before the loaded action below
    // takes the document.
    doc.editor.player.expand = false;
    doc.editor.player.dynamic = false;
    initial.history =
        model::update(std::move(initial.history),
                      model::record_action{model::loaded_action{"/songs/osc.osr", doc},
                                           model::history_time{std::chrono::seconds{1}}},
                      model::audio_cache{})
            .first;
    return std::make_unique<editor_store>(
        std::move(initial),
        [](model::melvador_app a, model::melvador_app_action act) {
            return model::update(std::move(a), std::move(act));
        },
        store::with_boost_asio_event_loop{io.get_executor()},
        store::make_deps(std::ref(workers), std::ref(osr::test::offline_http_client()),
                         model::session_params{}));
}

} // namespace osr::osc_api::testing

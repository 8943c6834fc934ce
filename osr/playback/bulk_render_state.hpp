#pragma once

// The small store of one bulk render. Every version job reports through a
// copy of `bulk_render_context`; the reports are applied one at a time on the
// messenger's event loop, where they fold into one entry of the message list:
// a cancellable progress message while the render runs, then the failure or
// cancellation notice, or nothing once every version has been written.
// Only render_bulk makes these; the header exists so that the folding can be
// driven report by report.

#include <cstdint>
#include <memory>
#include <string>

#include "osr/model/app/messenger.hpp"
#include "osr/persist/box.hpp"
#include "osr/store/context.hpp"
#include "osr/util/uuid.hpp"
#include "osr/util/workers.hpp"

namespace osr::playback {

using messenger_context = store::context<model::messenger_action, store::deps<util::workers&>>;

// Read and written only by the steps run on the messenger's loop, one at a
// time: no lock, no atomics.
struct bulk_render_state
{
    std::uint64_t count = 0;
    util::uuid_for<util::work_tag> work_id;
    persist::box<std::string> id;   // the message slot: "render::" and the stem
    persist::box<std::string> name; // the stem, shown in the texts
    double progress = 0.0;          // of the whole render, 0 to 1
    std::uint64_t finished = 0;     // versions ended with success or an error
    bool cancelled = false;         // from then on every report is dropped
    std::string error;              // the latest error report's text
};

// One report of one version job; at most one of done, cancelled and error.
struct bulk_render_job_action
{
    double progress = 0.0; // of the version's own length, since its last report
    bool done = false;
    bool cancelled = false;
    std::string error;
};

struct bulk_render_context
{
    messenger_context context;
    std::shared_ptr<bulk_render_state> state;

    // Any thread: posts the report's step on the context's loop and returns.
    void dispatch(bulk_render_job_action report) const;
};

} // namespace osr::playback

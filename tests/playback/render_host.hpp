#pragma once

// The host's side of a bulk render in the tests: a message list whose store
// records every messenger action it applies, and pieces to render.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "osr/model/app/messenger.hpp"
#include "osr/store/store.hpp"
#include "osr/util/workers.hpp"
#include "tests/playback/fixture.hpp"

namespace osr::playback::testing {

// Every messenger action applied, as text: "job <progress> <text>",
// "notice <text>", "dismiss <id>", "cancel <index>".
struct host_app
{
    model::messenger messages;
    std::vector<std::string> log;
    std::vector<model::message> sent;
    bool operator==(const host_app&) const = default;
};

using host_deps = store::deps<util::workers&>;
using host_store = store::store<model::messenger_action, host_app, host_deps>;

inline std::pair<host_app, store::effect<model::messenger_action, host_deps>>
host_update(host_app app, model::messenger_action action)
{
    if (const auto* m = std::get_if<model::message>(&action)) {
        app.log.push_back(m->kind == model::message_job
                              ? fmt::format("job {:.5f} {}", m->progress, m->text)
                              : fmt::format("notice {}", m->text));
        app.sent.push_back(*m);
    } else if (const auto* d = std::get_if<model::dismiss_message_by_id_action>(&action)) {
        app.log.push_back("dismiss " + d->id);
    } else if (const auto* c = std::get_if<model::cancel_at_index_action>(&action)) {
        app.log.push_back(fmt::format("cancel {}", c->index));
    }
    auto [messages, effect] = model::update(std::move(app.messages), std::move(action));
    app.messages = std::move(messages);
    return {std::move(app), std::move(effect)};
}

inline host_deps host_deps_of(util::workers& pool)
{
    return store::make_deps(std::ref(pool));
}

// One track, one section of `frames` frames at `rate`, a region over all of it.
inline piece one_section(std::int64_t frames, int rate)
{
    const double seconds = static_cast<double>(frames) / rate;
    piece p;
    p.section(1, seconds * 2.0, {{1, {make_region(1, 0.0, seconds)}}})
        .audio(1, ramp_audio(frames, 0.2f, 0.0f, rate));
    return p;
}

} // namespace osr::playback::testing

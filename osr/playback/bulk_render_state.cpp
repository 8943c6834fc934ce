/*
 * Folds the reports of a bulk render's jobs into one shared state and turns them into message list
 * actions. dispatch posts each report to the loop, where apply updates the state and picks the
 * action, which leaves through the same context.
 */
#include "osr/playback/bulk_render_state.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace osr::playback {

namespace {

model::message notice(const bulk_render_state& s, std::string text)
{
    model::message m;
    m.kind = model::message_notice;
    m.text = std::move(text);
    m.id = s.id;
    return m;
}

// Applies one report; the message action it calls for, or nothing when the
// render was already cancelled.
std::optional<model::messenger_action> apply(bulk_render_state& s,
                                             const bulk_render_job_action& report)
{
    if (s.cancelled)
        return std::nullopt;
    // Versions weigh the same: with a count of 4, a report of 0.5 adds 0.125.
    s.progress += report.progress / static_cast<double>(s.count);
    if (!report.error.empty())
        s.error = report.error;
    // A failed version counts as ended even without done, and the others carry on; its text waits
    // in the state until the last one has ended.
    if (report.done || !report.error.empty())
        ++s.finished;
    s.cancelled = report.cancelled;

    if (s.cancelled)
        return notice(s, fmt::format("Rendering {} is cancelled", s.name.get()));
    if (s.finished == s.count && !s.error.empty())
        return notice(s, s.error);
    if (s.finished == s.count)
        return model::dismiss_message_by_id_action{s.id};
    model::message m;
    m.kind = model::message_job;
    m.text = s.count < 2 ? fmt::format("Rendering {}...", s.name.get())
                         : fmt::format("Rendering {} versions of {}...", s.count, s.name.get());
    m.id = s.id;
    m.progress = static_cast<float>(s.progress);
    m.work_id = s.work_id;
    return m;
}

} // namespace

void bulk_render_context::dispatch(bulk_render_job_action report) const
{
    context.loop().post([report = std::move(report), state = state, context = context] {
        if (auto action = apply(*state, report))
            context.dispatch(std::move(*action));
    });
}

} // namespace osr::playback

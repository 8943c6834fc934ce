#pragma once

// The list of what the user is to be told: notices, activities under way and
// jobs with their progress. Producers add, update and remove messages only
// through these actions; a message with an id is a slot that later messages
// with the same id overwrite in place.

#include "osr/persist/flex_vector.hpp"
#include "osr/store/context.hpp"
#include "osr/util/uuid.hpp"
#include "osr/util/workers.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace osr::model {

struct message
{
    // 0: notice, shown until dismissed; 1: activity without progress; 2: job
    // with progress, cancellable through its work_id; 3: notice of a finished
    // task, shown until dismissed.
    int kind = 0;
    std::string text;
    std::string secondary_text;
    // The slot; empty for a message that is only appended.
    std::string id;
    float progress = 0.0f;
    util::uuid_for<util::work_tag> work_id;
    bool operator==(const message&) const = default;
};

inline constexpr int message_notice = 0;
inline constexpr int message_activity = 1;
inline constexpr int message_job = 2;
inline constexpr int message_finished = 3;

struct dismiss_message_by_id_action
{
    std::string id;
};

struct dismiss_message_at_index_action
{
    std::size_t index = 0;
};

// Removes the notices; activities and jobs end by their producer's dispatch.
struct dismiss_all_action
{
};

// Asks the pool to cancel the job of the message at `index`; the message stays.
struct cancel_at_index_action
{
    std::size_t index = 0;
};

using messenger_action =
    std::variant<message, dismiss_message_by_id_action, dismiss_message_at_index_action,
                 dismiss_all_action, cancel_at_index_action>;

struct messenger
{
    persist::flex_vector<message> messages;
    bool operator==(const messenger&) const = default;
};

using messenger_effect = store::effect<store::actions<>, store::deps<util::workers&>>;

// Pure; every branch but the cancellation returns the no-op effect.
std::pair<messenger, messenger_effect> update(messenger m, messenger_action action);

} // namespace osr::model

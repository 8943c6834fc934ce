/*
 * Reduces a messenger action to a new message list and an effect. The list is moved through the
 * helpers and back into the messenger, which is returned by value, so the caller sees a change
 * only in the result. A cancellation leaves the list as it is and puts its work into the effect.
 */
#include "osr/model/app/messenger.hpp"

namespace osr::model {

namespace {

using messages_t = persist::flex_vector<message>;

// The message moves into its last slot: a progress message, dispatched for
// every piece of work, then costs the store thread no copy of its texts.
messages_t add(messages_t messages, message m)
{
    if (m.id.empty())
        return std::move(messages).push_back(std::move(m));
    std::size_t last = messages.size();
    // Runs to the end without stopping at a match, so last becomes the highest matching index; the
    // list's size means no match. With ids a, b, a and an incoming a, last is 2: slot 0 gets a
    // copy and slot 2 the moved message.
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].id == m.id)
            last = i;
    if (last == messages.size())
        return std::move(messages).push_back(std::move(m));
    for (std::size_t i = 0; i < last; ++i)
        if (messages[i].id == m.id)
            messages = std::move(messages).set(i, m);
    return std::move(messages).set(last, std::move(m));
}

template <class Drop> messages_t remove_if(messages_t messages, Drop drop)
{
    // Goes backwards because erasing shifts only later messages, which have been tested already:
    // dropping index 1 of three moves index 2 down, and the loop goes on at 0. An empty list ends
    // at once, before the index could wrap.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (drop(messages[i]))
            messages = messages.erase(i);
    }
    return messages;
}

} // namespace

std::pair<messenger, messenger_effect> update(messenger m, messenger_action action)
{
    return std::visit(
        [&](auto&& a) -> std::pair<messenger, messenger_effect> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, message>) {
                m.messages = add(std::move(m.messages), std::move(a));
            } else if constexpr (std::is_same_v<T, dismiss_message_by_id_action>) {
                m.messages = remove_if(std::move(m.messages),
                                       [&](const message& x) { return x.id == a.id; });
            } else if constexpr (std::is_same_v<T, dismiss_message_at_index_action>) {
                if (a.index < m.messages.size())
                    m.messages = m.messages.erase(a.index);
            } else if constexpr (std::is_same_v<T, dismiss_all_action>) {
                m.messages = remove_if(std::move(m.messages), [](const message& x) {
                    return x.kind != message_activity && x.kind != message_job;
                });
            } else {
                static_assert(std::is_same_v<T, cancel_at_index_action>);
                if (a.index < m.messages.size()) {
                    // Copied out before m is moved into the result; the effect holds only this id,
                    // so it doesn't depend on the list when it runs.
                    const auto work = m.messages[a.index].work_id;
                    messenger_effect cancel = [work](const auto& ctx) {
                        ctx.template get<util::workers>().cancel(work);
                    };
                    return {std::move(m), std::move(cancel)};
                }
            }
            return {std::move(m), store::noop};
        },
        std::move(action));
}

} // namespace osr::model

#include "osr/model/app/messenger.hpp"

namespace osr::model {

namespace {

using messages_t = persist::flex_vector<message>;

messages_t add(messages_t messages, const message& m)
{
    if (m.id.empty())
        return messages.push_back(m);
    bool replaced = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].id == m.id) {
            messages = messages.set(i, m);
            replaced = true;
        }
    }
    return replaced ? messages : messages.push_back(m);
}

template <class Drop> messages_t remove_if(messages_t messages, Drop drop)
{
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
                m.messages = add(std::move(m.messages), a);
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

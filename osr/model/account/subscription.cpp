#include "osr/model/account/subscription.hpp"

namespace osr::model {

std::pair<subscription, subscription_effect> update(subscription s, subscription_action)
{
    return {std::move(s), store::noop};
}

} // namespace osr::model

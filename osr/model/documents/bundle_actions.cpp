#include "osr/model/documents/bundle_actions.hpp"

namespace osr::model {

bundle_effect update(bundle_action, const document_t&, const audio_cache&, const subscription&)
{
    return store::noop;
}

bundle_effect export_bundle_effect(std::string, const document_t&, std::optional<audio::settings>,
                                   bool, bool, const audio_cache&)
{
    return store::noop;
}

} // namespace osr::model

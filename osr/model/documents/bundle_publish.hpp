#pragma once

// The upload of an exported bundle to the user's account. Until the account
// client lands this effect only reports that publishing is not available.

#include "osr/model/documents/bundle_actions.hpp"

#include <string>

namespace osr::model {

// The effect that uploads the bundle file at `bundle_path` to the account of
// `token` under `name`; `author` is the account's user number.
bundle_effect publish_bundle_effect(std::string name, std::string bundle_path, std::string token,
                                    unsigned author);

} // namespace osr::model

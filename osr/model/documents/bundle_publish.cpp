/*
 * Builds an effect that, once run, logs an error, dispatches one notice and returns a default-made
 * future, without reading the bundle file.
 */
#include "osr/model/documents/bundle_publish.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

namespace osr::model {

bundle_effect publish_bundle_effect(std::string name, std::string bundle_path, std::string token,
                                    unsigned author)
{
    // The strings move into the closure, because the effect runs after this call's parameters are
    // gone.
    return [name = std::move(name), bundle_path = std::move(bundle_path), token = std::move(token),
            author](const bundle_context& ctx) {
        (void)token;
        (void)author;
        // With /w as working directory, "a.zip" gives the id "publish::/w/a.zip".
        const std::string id = "publish::" + std::filesystem::absolute(bundle_path).string();
        spdlog::error("Error while publishing {} ({}): uploading is not available", name,
                      bundle_path);
        ctx.dispatch(messenger_action{
            message{message_notice,
                    fmt::format("Could not publish {}: uploading is not available", name),
                    {},
                    id,
                    0.0f,
                    {}}});
        return store::future{};
    };
}

} // namespace osr::model

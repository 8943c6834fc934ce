#include "osr/model/documents/audio_collect.hpp"

#include "osr/model/documents/audio_cache_effects.hpp"
#include "osr/model/documents/audio_loading.hpp"
#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/archive.hpp"
#include "osr/util/atomic_file.hpp"
#include "osr/util/log.hpp"
#include "osr/util/random.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace osr::model {

namespace fs = std::filesystem;

namespace {

const std::string collect_message_id = "collect_audio";

void skip(audio_collect_plan& plan, const audio_file_path& path, const std::string& why)
{
    util::logger()->warn("audio file not collected ({}): {}", path, why);
    plan.notices.push_back(message{
        message_notice, fmt::format("Could not collect audio file: {}", path), {}, {}, 0.0f, {}});
}

bool starts_with_dot_dot(const fs::path& p)
{
    return p.string().rfind("..", 0) == 0;
}

} // namespace

audio_collect_plan make_audio_collect_plan(const audio_files_map& audio_files,
                                           const std::string& document_path)
{
    // absolute() first: a bare file name has no parent folder of its own.
    const fs::path folder = fs::canonical(fs::absolute(document_path).parent_path());
    const fs::path collect = folder / "collected";
    audio_collect_plan plan;
    for (const auto& [id, path] : audio_files) {
        if (is_bundle_path_format(path)) {
            const auto entry = extract_bundle_audio_path(path).second;
            if (!is_safe_bundle_entry_name(entry)) {
                skip(plan, path, "unsafe entry name in bundle");
                continue;
            }
            plan.files = plan.files.set(id, {path, (collect / entry).string()});
            continue;
        }
        std::error_code ec;
        const fs::path canonical = fs::canonical(path, ec);
        if (ec) {
            skip(plan, path, ec.message());
            continue;
        }
        const fs::path relative = fs::relative(canonical.parent_path(), folder, ec);
        if (ec) {
            skip(plan, path, ec.message());
            continue;
        }
        if (starts_with_dot_dot(relative)) {
            plan.files =
                plan.files.set(id, {canonical.string(), (collect / canonical.filename()).string()});
        }
    }
    return plan;
}

namespace detail {

namespace {

// Destinations are absolute file paths without "." or ".." components, so a
// crafted map cannot write outside the folders it names.
void check_destination(const fs::path& destination)
{
    bool ok = destination.is_absolute() && destination.has_filename();
    for (const auto& part : destination.relative_path()) {
        if (part == "." || part == "..")
            ok = false;
    }
    if (!ok)
        throw std::runtime_error("unsafe destination for collected audio: " + destination.string());
}

// The entry is written beside its destination and renamed into place, so a
// failed copy never leaves a partial file under the final name.
void copy_bundle_entry(const std::string& bundle, const std::string& entry, const fs::path& to)
{
    util::write_file_atomically(to, [&](std::ostream& out) {
        util::read_from_archive(bundle, entry, out, util::max_archive_entry_size,
                                bundle_audio_limit());
    });
}

void collect_one(const audio_file_path& source, const audio_file_path& destination)
{
    const fs::path to{destination};
    check_destination(to);
    if (is_bundle_path_format(source)) {
        const auto [bundle, entry] = extract_bundle_audio_path(source);
        check_bundle_entry_name(entry);
        fs::create_directories(to.parent_path());
        copy_bundle_entry(bundle, entry, to);
    } else {
        fs::create_directories(to.parent_path());
        // A destination newer than its source is kept as it is.
        fs::copy_file(source, to, fs::copy_options::update_existing);
    }
}

message collect_message(util::uuid_for<util::work_tag> work, double progress)
{
    return message{message_job,
                   fmt::format("{}", "Collecting audio files..."),
                   {},
                   collect_message_id,
                   static_cast<float>(progress),
                   work};
}

} // namespace

audio_cache_effect collect_audio_effect(audio_relink_map files)
{
    if (files.empty())
        return store::noop;
    return [files = std::move(files)](const audio_cache_context& ctx) {
        util::random_engine engine{util::random_seed()};
        const auto work = util::random_uuid<util::work_tag>(engine);
        ctx.dispatch(messenger_action{collect_message(work, 0.0)});
        auto [done, future] = store::promise::with_loop(ctx.loop());
        ctx.get<util::workers>().post(work, [files, ctx, work,
                                             done = done](util::cancellation_token token) {
            try {
                std::size_t copied = 0;
                for (const auto& [id, paths] : files) {
                    collect_one(paths.first, paths.second);
                    // Read after each file, never during a copy.
                    if (token.is_cancelled())
                        throw collect_audio_cancelled{};
                    ++copied;
                    ctx.dispatch(messenger_action{collect_message(
                        work, static_cast<double>(copied) / static_cast<double>(files.size()))});
                }
                ctx.dispatch(messenger_action{collect_message(work, 1.0)});
                util::logger()->info("success collecting audio files");
                ctx.dispatch(messenger_action{dismiss_message_by_id_action{collect_message_id}});
                done();
            } catch (const collect_audio_cancelled& e) {
                util::logger()->info("cancelled collecting audio files");
                ctx.dispatch(messenger_action{message{message_notice,
                                                      fmt::format("{}", e.what()),
                                                      {},
                                                      collect_message_id,
                                                      0.0f,
                                                      {}}});
            } catch (const std::exception& e) {
                util::logger()->error("error while collecting audio files: {}", e.what());
                ctx.dispatch(messenger_action{message{message_notice,
                                                      "Could not collect audio files",
                                                      {},
                                                      collect_message_id,
                                                      0.0f,
                                                      {}}});
            }
        });
        return future;
    };
}

} // namespace detail

} // namespace osr::model

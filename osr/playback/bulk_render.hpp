#pragma once

// Offline rendering of many versions of one adaptive arrangement, each to a
// file of its own, on the worker pool. Every version is a random realisation
// of its own and reproducible: its bytes follow only from the inputs, the seed
// and its index, whatever the pool, the order it runs the jobs in, or the
// buffer size of the given settings.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "osr/audio/settings.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"
#include "osr/model/editor/playback_params.hpp"
#include "osr/model/editor/selection.hpp"
#include "osr/model/timeline/timeline_state.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/playback/bulk_render_state.hpp"

namespace osr::playback {

// What each version plays: these sections in order; whole sections drawn
// anew per version that fit in a duration; or the selected time range of a
// timeline, built from all of its sections.
using render_source =
    std::variant<persist::flex_vector<util::uuid_for<model::section>>,
                 std::chrono::duration<double>, std::pair<model::timeline_state, model::selection>>;

// Engine block size and step size of a render, whatever the given settings.
inline constexpr std::int64_t render_buffer_size = 8192;
inline constexpr std::int64_t render_chunk_frames = 65536;
// Versions waiting in the pool at any time: each one that ends posts the
// next, so that a huge count costs no more up front than this many.
inline constexpr std::uint64_t max_posted_versions = 256;

// The file of version `index` (from 0) of `count`: stem and extension alone
// for fewer than two versions, else "<stem>_v<n><extension>" with n counted
// from 1 and zero-padded to the digits of `count`.
std::string get_rendered_file_path(const std::string& stem, const std::string& extension,
                                   std::uint64_t index, std::uint64_t count);

// Posts one cancellable job per version, up to max_posted_versions at once,
// under one fresh work identifier and returns; once cancelled, no further
// version is posted; the render shows as the message "render::<stem>", through which
// it is cancelled. Version i is seeded by the i-th output of an engine seeded
// with `seed`. Of `params` only solo and mute count; of `settings` the
// channels, sample rate, bit depth and compression (the format follows the
// extension). A count of 0 posts nothing.
void render_bulk(std::uint64_t count, const std::string& stem, const std::string& extension,
                 messenger_context context, model::arrangement arrangement,
                 model::audio_cache cache, model::playback_params params, render_source source,
                 audio::settings settings, std::uint32_t seed);

} // namespace osr::playback

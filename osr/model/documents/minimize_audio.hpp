#pragma once

// Cutting audio files down to the stretches that regions play, before a
// bundle is re-encoded: each stretch becomes a file of its own and every
// region points at the piece holding its audio.

#include "osr/model/arrangement/records.hpp"
#include "osr/model/documents/audio_cache.hpp"

#include <utility>

namespace osr::model {

// Pure. Files no region plays are dropped; files played whole are kept; the
// others become pieces "{stem}_{k}{ext}" beside them (nothing is written to
// disk), with fresh identifiers from the arrangement's generator, standing in
// `audio_file_order` where the file stood. Throws std::out_of_range "key not
// found" for a file to cut without a cache entry.
std::pair<arrangement, audio_cache> minimize_audio(arrangement arr, audio_cache cache);

} // namespace osr::model

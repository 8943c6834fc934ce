#pragma once

// A document together with all of its decoded audio, for hosts that want
// both at once, without a store and without effects.

#include "osr/format/document.hpp"
#include "osr/model/documents/audio_cache.hpp"

#include <string>
#include <utility>

namespace osr::model {

// Reads the document at `path` (made absolute first), then decodes every
// audio file it names in parallel on a pool of its own, one thread per core,
// and returns once all are done. Files that cannot be decoded are logged and
// left out of the cache. Throws what the document reader throws, and
// std::filesystem's error for a path that cannot be made absolute.
std::pair<document_t, audio_cache> load_document_and_audio(std::string path);

// The sample rate shared by most decoded buffers of the cache (recordings,
// errors and pending loads do not count); 44100 when there is none. Between
// equally common rates the choice is not defined.
int most_common_sample_rate(const audio_cache& cache);

} // namespace osr::model

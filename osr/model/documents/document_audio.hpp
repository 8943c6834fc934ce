#pragma once

// A document together with all of its decoded audio, for hosts that want
// both at once, without a store and without effects.

#include "osr/format/document.hpp"
#include "osr/model/documents/audio_cache.hpp"

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace osr::model {

// An audio file of a document that did not decode, and why.
struct audio_load_failure
{
    audio_file_id id;
    audio_file_path path;
    std::string error;
    bool operator==(const audio_load_failure&) const = default;
};

// The document (`first`) and its decoded audio (`second`), as a pair, so
// that `auto [document, cache] = load_document_and_audio(path)` reads both;
// `failures` lists the files left out of the cache, sorted by path.
struct document_and_audio : std::pair<document_t, audio_cache>
{
    std::vector<audio_load_failure> failures;
};

// Reads the document at `path` (made absolute first), then decodes every
// audio file it names in parallel on a pool of its own, one thread per core,
// and returns once all are done. Files that cannot be decoded are logged,
// left out of the cache and listed in `failures`. Throws what the document
// reader throws, and std::filesystem's error for a path that cannot be made
// absolute.
document_and_audio load_document_and_audio(std::string path);

// The sample rate shared by most decoded buffers of the cache (recordings,
// errors and pending loads do not count); 44100 when there is none. Between
// equally common rates the choice is not defined.
int most_common_sample_rate(const audio_cache& cache);

} // namespace osr::model

// Structured bindings see the pair's two members.
template <>
struct std::tuple_size<osr::model::document_and_audio> : std::integral_constant<std::size_t, 2>
{
};
template <std::size_t I>
struct std::tuple_element<I, osr::model::document_and_audio>
    : std::tuple_element<I, std::pair<osr::model::document_t, osr::model::audio_cache>>
{
};

/*
 * Gives the cache's tests short ways to set up and to look. Numbers stand for audio file ids, rows
 * of number and path become a document that names those files, and actions become text that labels
 * a failed expectation.
 */
#pragma once

// Helpers of the document cache's tests: documents that name audio files, the
// cache's entries by kind, and the actions as the logs write them.

#include "osr/model/documents/document_cache.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace osr::test {

inline model::audio_file_id aid(std::uint64_t n)
{
    // The second part stays 0, so the number alone decides equality and the same number names the
    // same file everywhere.
    return {n, 0};
}

inline model::document_t
doc_with_audio(std::initializer_list<std::pair<std::uint64_t, std::string>> rows)
{
    model::document_t d;
    // set returns a new map and leaves the old one alone, so each result has to be assigned back
    // or the row is lost.
    for (const auto& [n, path] : rows)
        d.arrangement.audio_files = d.arrangement.audio_files.set(aid(n), path);
    return d;
}

inline std::string describe(const model::document_cache_action& a)
{
    // The last branch takes whatever the others leave, so a new action with a path would be
    // labelled "save error" until it gets a branch of its own.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, model::load_document_from_bundle_content_action>)
                return "load content " + x.path;
            else if constexpr (std::is_same_v<T, model::load_document_action>)
                return "load " + x.path;
            else if constexpr (std::is_same_v<T, model::load_document_start_action>)
                return "load start " + x.path;
            else if constexpr (std::is_same_v<T, model::load_document_ok_action>)
                return "load ok " + x.path;
            else if constexpr (std::is_same_v<T, model::load_document_error_action>)
                return "load error " + x.path;
            else if constexpr (std::is_same_v<T, model::save_document_action>)
                return "save " + x.path;
            else if constexpr (std::is_same_v<T, model::save_document_start_action>)
                return "save start " + x.path;
            else if constexpr (std::is_same_v<T, model::save_document_ok_action>)
                return "save ok " + x.path;
            else
                return "save error " + x.path;
        },
        a);
}

// Null both for a path without an entry and for an entry of another kind. The pointer looks into
// the cache, so the cache must outlive it.
template <class T> const T* entry(const model::document_cache& cache, const std::string& path)
{
    const auto* data = cache.documents.find(path);
    return data ? std::get_if<T>(data) : nullptr;
}

} // namespace osr::test

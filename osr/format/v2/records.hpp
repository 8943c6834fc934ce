#pragma once

// Records of format version 2, the early camel-case layout: tracks and
// sections are named by free texts, all regions of the arrangement sit in
// one table and point at their section and track by those texts, and times
// are in milliseconds. Members bear their JSON keys.

#include "osr/format/records_common.hpp"
#include "osr/format/version.hpp"
#include "osr/persist/flex_vector.hpp"
#include "osr/persist/table.hpp"

#include <cstdint>
#include <string>

namespace osr::format::v2 {

struct bar_count_tag
{
};

struct region
{
    region_id id;
    std::string sectionId;
    std::string trackId;
    float probability = 0.0f;
    double durationMs = 0.0;
    double bufferStartTimeMs = 0.0;
    double bufferDurationMs = 0.0;
    double startTimeMs = 0.0;
    double fadeInDurationMs = 0.0;
    double fadeOutDurationMs = 0.0;
    bool hasGroup = false;
    std::int32_t groupNum = 0;
    std::int32_t loopCount = 1;
    bool retestLoop = false;
    std::string soundfileName;
    bool operator==(const region&) const = default;
};

struct track
{
    std::string id;
    std::string name;
    float gain = 1.0f;
    float panning = 0.0f;
    persist::flex_vector<int> audioOutputs = default_channels();
    bool operator==(const track&) const = default;
};

struct ending_probability
{
    float probability = 0.0f;
    bool operator==(const ending_probability&) const = default;
};

// A transition towards the section named `id`.
struct section_probability
{
    std::string id;
    float probability = 0.0f;
    bool operator==(const section_probability&) const = default;
};

struct bar_count_probability
{
    uuid_for<bar_count_tag> id;
    double count = 0.0;
    float probability = 0.0f;
    bool operator==(const bar_count_probability&) const = default;
};

struct section
{
    std::string id;
    std::string name;
    // Like every other version-2 probability, 0 when the file has none.
    float probability = 0.0f;
    ending_probability endingProbability;
    persist::flex_vector<section_probability> sectionProbabilities;
    persist::flex_vector<bar_count_probability> barCountProbabilities;
    bool operator==(const section&) const = default;
};

struct arrangement
{
    float tempo = 120.0f;
    std::int32_t beatsPerBar = 4;
    persist::flex_vector<std::string> soundfileNames;
    persist::table<region> regions;
    persist::flex_vector<track> tracks;
    persist::flex_vector<section> sections;
    bool operator==(const arrangement&) const = default;
};

struct scroll_offset
{
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const scroll_offset&) const = default;
};

struct editor
{
    std::int32_t currentView = 0;
    // The text as the file gives it: section ids are free texts in version
    // 2, so it is looked up by text when converted; empty when absent.
    std::string currentSectionId;
    std::int32_t gridDivision = 1;
    std::int32_t viewportWidth = 1024;
    std::int32_t viewportHeight = 768;
    std::int32_t trackHeight = 192;
    double widthMs = 8000.0;
    scroll_offset scroll;
    double currentTimeS = 0.0;
    double loopDurationS = 0.0;
    bool loopIsEnabled = false;
    double loopStartTimeS = 0.0;
    std::string playbackMode;
    bool operator==(const editor&) const = default;
};

struct document_record
{
    format::version version{2, 0, 0};
    v2::arrangement arrangement;
    v2::editor editor;
    bool operator==(const document_record&) const = default;
};

} // namespace osr::format::v2

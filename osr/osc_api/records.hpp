// The remote control's OSC messages, one record per message. A record's
// fields are the message's arguments in order, and its type's name is its
// address: the first namespace is dropped, so `osc_api_spec::osr::v1::play`
// is "/osr/v1/play".
#pragma once

#include "osr/util/uuid.hpp"

#include <cstdint>
#include <string>

namespace osr::model {
struct section;
struct track;
} // namespace osr::model

namespace osc_api_spec::osr::v1 {

using section_id = ::osr::util::uuid_for<::osr::model::section>;
using track_id = ::osr::util::uuid_for<::osr::model::track>;

// Transport.
struct play
{
};
struct stop
{
};
struct pause
{
};
struct jump
{
    double position = 0.0; // seconds
};
struct next
{
};
struct prev
{
};
struct repeat
{
    bool enabled = false;
};

namespace timeline {
struct clear
{
};
struct add
{
    section_id id;
};
// The item playing now becomes the section.
struct replace
{
    section_id id;
};
// Everything after the item playing now becomes the section.
struct replace_next
{
    section_id id;
};
} // namespace timeline

namespace track {
struct gain
{
    track_id id;
    float value = 0.0f; // linear
};
struct panning
{
    track_id id;
    float value = 0.0f;
};
struct mute
{
    track_id id;
    bool enabled = false;
};
struct solo
{
    track_id id;
    bool enabled = false;
};
struct premute
{
    track_id id;
    bool enabled = false;
};
} // namespace track

// The one outbound message: what plays now and what comes next.
struct status
{
    std::int32_t playing = 0;
    float position = 0.0f; // seconds
    float start = 0.0f;    // of the current item; 0 without one
    float end = 0.0f;
    section_id section; // nil without a current item
    section_id next_section;
    std::string section_name;
    std::string next_section_name;

    friend bool operator==(const status&, const status&) = default;
};

} // namespace osc_api_spec::osr::v1

#include "osr/model/arrangement/records.hpp"

namespace osr::model {

const persist::flex_vector<int>& default_channels()
{
    // Never destroyed: tracks built during static destruction still find it.
    static const auto* channels = new persist::flex_vector<int>{0, 1};
    return *channels;
}

namespace {
// Built when the library is loaded, not by the first track.
[[maybe_unused]] const auto& channels_at_load = default_channels();
} // namespace

arrangement::arrangement() = default;
arrangement::arrangement(const arrangement&) = default;
arrangement::arrangement(arrangement&&) noexcept = default;
arrangement& arrangement::operator=(const arrangement&) = default;
arrangement& arrangement::operator=(arrangement&&) noexcept = default;
arrangement::~arrangement() = default;
bool arrangement::operator==(const arrangement&) const = default;

} // namespace osr::model

OSR_MODEL_RECORD_SEQUENCES();

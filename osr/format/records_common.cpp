/*
 * Holds the shared channel list, built on the first call.
 */
#include "osr/format/records_common.hpp"

namespace osr::format {

const persist::flex_vector<int>& default_channels()
{
    static const persist::flex_vector<int> channels{0, 1};
    return channels;
}

} // namespace osr::format

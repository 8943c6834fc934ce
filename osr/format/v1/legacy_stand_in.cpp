/*
 * Refuses any import by throwing before the stream or seed is used.
 */
#include "osr/format/v1/legacy_stand_in.hpp"

#include <stdexcept>

namespace osr::format::v1 {

v3::arrangement load_txt(std::istream&, std::uint64_t)
{
    throw std::runtime_error("legacy text documents cannot be imported yet");
}

} // namespace osr::format::v1

#pragma once

#include <cstdint>

namespace osr::dsp {

// The instruction sets the master devices' vector code may use, narrowest
// first. Each device uses the widest the processor has, up to the one its
// state allows (the tests run every width); every width gives the same bits.
enum class vector_isa : std::uint8_t {
    sse2,
    avx2,
    avx512,
};

} // namespace osr::dsp

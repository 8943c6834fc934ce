#pragma once

#include "osr/util/spin_lock.hpp"

namespace osr::persist {

// The containers' atom shares the library's one-byte spin lock.
using spin_lock = osr::util::spin_lock;

} // namespace osr::persist

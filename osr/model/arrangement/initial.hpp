#pragma once

#include "osr/model/arrangement/records.hpp"

namespace osr::model {

// The arrangement of a new document: one form, a random tempo from 75.0 to
// 175.0, one section on the timeline, tracks 001 and 002 and a bypassed master
// chain. Everything follows from the engine's state; the caller's engine does
// not advance, the advanced copy becomes the arrangement's generator.
arrangement initial_arrangement(util::random_engine engine);

} // namespace osr::model

#pragma once

// The whole arrangement model: records, leaf models, the reducer and its labels.
#include "osr/model/arrangement/actions.hpp"
#include "osr/model/arrangement/cleanups.hpp"
#include "osr/model/arrangement/devices.hpp"
#include "osr/model/arrangement/duplicate.hpp"
#include "osr/model/arrangement/forms.hpp"
#include "osr/model/arrangement/initial.hpp"
#include "osr/model/arrangement/labels.hpp"
#include "osr/model/arrangement/lanes.hpp"
#include "osr/model/arrangement/multi_track.hpp"
#include "osr/model/arrangement/names.hpp"
#include "osr/model/arrangement/records.hpp"
#include "osr/model/arrangement/reducer.hpp"
#include "osr/model/arrangement/regions.hpp"
#include "osr/model/arrangement/timeline_edits.hpp"
#include "osr/model/arrangement/tracks.hpp"

/*
 * Expands the overhang and item node macros in this translation unit.
 */
#include "osr/model/timeline/items.hpp"
#include "osr/model/timeline/overhangs.hpp"

OSR_MODEL_OVERHANG_NODES();
OSR_MODEL_ITEM_NODES();

/*
 * Compiles the section, track and form tables that records.hpp declares extern.
 */
#include "osr/model/arrangement/records.hpp"

OSR_MODEL_RECORD_TABLES();

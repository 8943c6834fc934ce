/*
 * Instantiates the store templates once, for units that see them as extern.
 */
#include "osr/model/app/app_store.hpp"

OSR_MODEL_APP_STORE_CODE();

#include "osr/model/app/history.hpp"

OSR_MODEL_HISTORY_NODES();

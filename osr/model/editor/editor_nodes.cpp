/*
 * Expands the node macros for the selection and clipboard types.
 */
#include "osr/model/editor/clipboard.hpp"
#include "osr/model/editor/selection.hpp"

OSR_MODEL_SELECTION_NODES();
OSR_MODEL_CLIPBOARD_NODES();

// The tests' own copy of the expression parser and matcher: the library's
// stays local to it.
#include "osr/format/v1/regex_instances.hpp"

OSR_V1_REGEX_INSTANCES();

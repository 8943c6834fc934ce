#pragma once

// The one way into cereal's JSON archives. cereal's json.hpp configures the
// rapidjson it includes (assertions throw instead of aborting, NaN and
// Infinity are written as words); a rapidjson header included before it would
// be configured with rapidjson's own defaults, and a malformed document would
// then abort the process. Include this header, never rapidjson or
// cereal/archives/json.hpp directly.

#if defined(RAPIDJSON_RAPIDJSON_H_) && !defined(RAPIDJSON_ASSERT_THROWS)
#error "a rapidjson header was included before osr/util/json.hpp"
#endif

// Parse without recursion, so a hostile document nested a million deep is an
// error rather than a stack overflow (also on the small stacks of coroutines).
#ifndef RAPIDJSON_PARSE_DEFAULT_FLAGS
#define RAPIDJSON_PARSE_DEFAULT_FLAGS kParseFullPrecisionFlag | kParseNanAndInfFlag | kParseIterativeFlag
#endif

#include <cereal/archives/json.hpp>

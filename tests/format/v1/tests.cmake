# The legacy text documents the import tests and the fuzzer start from.
target_compile_definitions(${test_target} PRIVATE
  OSR_LEGACY_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/format/v1/fixtures")
# The expression parser and matcher, compiled once for the folder's tests
# (see osr/format/v1/regex_instances.hpp).
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/format/v1/regex_instances.cpp)

# The legacy text documents the import tests and the fuzzer start from.
target_compile_definitions(${test_target} PRIVATE
  OSR_LEGACY_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/format/v1/fixtures")

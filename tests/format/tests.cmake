# The hand-written documents of every format version.
target_compile_definitions(${test_target} PRIVATE
  OSR_FORMAT_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/format/fixtures")

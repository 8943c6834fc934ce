# The golden files beside the tests.
target_compile_definitions(${test_target} PRIVATE
  OSR_SETTINGS_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")

include(${PROJECT_SOURCE_DIR}/tests/support/rtsan.cmake)
include(${PROJECT_SOURCE_DIR}/tests/support/failing_libc.cmake)

include(${PROJECT_SOURCE_DIR}/tests/support/rtsan.cmake)

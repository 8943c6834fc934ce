include(${PROJECT_SOURCE_DIR}/tests/support/rtsan.cmake)
# The tests' rigs, compiled once for all of them.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/recording_fixture.cpp)

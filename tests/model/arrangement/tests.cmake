# The tests' arrangement builders, compiled once for all of them.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/builders.cpp)

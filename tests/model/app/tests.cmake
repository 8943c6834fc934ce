# The helpers of the application's tests, compiled once for all of them.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/app_fixture.cpp)

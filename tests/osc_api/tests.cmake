# Asio's fences under ThreadSanitizer (see osr/util/util.cmake).
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()
# The rig of the service's tests, compiled once for all of them.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixture_app.cpp ${CMAKE_CURRENT_LIST_DIR}/fixture_io.cpp)
# The editor's own store under the remote control, for app_store_test.cpp.
if(NOT OSR_CONCURRENCY_TESTS_ONLY)
  target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/editor_rig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/editor_rig_player.cpp)
endif()

# The loopback TLS server and its certificates.
include(${PROJECT_SOURCE_DIR}/tests/support/tls/tls.cmake)
target_link_libraries(${test_target} PRIVATE osr_tls_test_support)
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()
# The account and upload tests' rigs, compiled once for all of them.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/account_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_fixture.cpp)

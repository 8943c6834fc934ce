# The loopback TLS server and its certificates.
include(${PROJECT_SOURCE_DIR}/tests/support/tls/tls.cmake)
target_link_libraries(${test_target} PRIVATE osr_tls_test_support)
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()

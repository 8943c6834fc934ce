# The loopback TLS server and its certificates, as in tests/net.
file(GLOB osr_tls_support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/tls/*.cpp)
target_sources(${test_target} PRIVATE ${osr_tls_support_sources})
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()

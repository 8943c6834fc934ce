# The loopback TLS server and its certificates, compiled once for every test
# folder and benchmark that talks HTTPS, and kept out of the common test
# helpers for the weight of Asio's TLS. Include this, then link
# osr_tls_test_support.
if(NOT TARGET osr_tls_test_support)
  file(GLOB osr_tls_support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_library(osr_tls_test_support OBJECT ${osr_tls_support_sources})
  target_include_directories(osr_tls_test_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(osr_tls_test_support PUBLIC osr)
  # Asio's fences under ThreadSanitizer (see osr/net/net.cmake).
  if("thread" IN_LIST OSR_SANITIZE)
    target_compile_options(osr_tls_test_support PRIVATE -Wno-tsan)
  endif()
endif()

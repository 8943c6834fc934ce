target_link_libraries(${test_target} PRIVATE osr_tls_test_support)
# Asio's fences under ThreadSanitizer (see osr/net/net.cmake).
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()

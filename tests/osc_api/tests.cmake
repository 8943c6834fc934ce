# Asio's fences under ThreadSanitizer (see osr/util/util.cmake).
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()

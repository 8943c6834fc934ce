# --- UDP transport and OSC codec ---------------------------------------------
# Asio's fences under ThreadSanitizer (see osr/util/util.cmake).
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()
# --- end of UDP transport and OSC codec

# Links the RealtimeSanitizer runtime into ${test_target} in a tree built
# without other sanitizers, so every realtime_scope (tests/support/
# realtime_scope.hpp) also catches locks and system calls. It cannot share a
# process with AddressSanitizer or ThreadSanitizer.
option(OSR_RTSAN "check real-time scopes with RealtimeSanitizer where possible" ON)
find_library(OSR_RTSAN_RUNTIME libclang_rt.rtsan-x86_64.a
  HINTS /usr/lib/llvm-19/lib/clang/19/lib/linux)
if(OSR_RTSAN AND NOT OSR_SANITIZE AND OSR_RTSAN_RUNTIME)
  target_link_libraries(${test_target} PRIVATE
    -Wl,--whole-archive ${OSR_RTSAN_RUNTIME} -Wl,--no-whole-archive dl rt)
  target_compile_definitions(${test_target} PRIVATE OSR_TEST_RTSAN=1)
endif()

# The net layer's coroutines (the UDP loops, the HTTPS client's callers) switch
# stacks. In sanitizer trees they use Boost.Context's ucontext fibers, which
# tell ThreadSanitizer and AddressSanitizer about each switch (the default
# fcontext fibers crash ThreadSanitizer, and AddressSanitizer takes the first
# exception thrown on a coroutine for a stack overflow). The choice changes Boost.Context's types, so it holds for
# everything that links the library. udp_fiber_record.cpp supplies the one
# definition that Debian's fcontext build of the library lacks.
if(OSR_SANITIZE)
  target_compile_definitions(osr PUBLIC BOOST_USE_UCONTEXT)
  if("thread" IN_LIST OSR_SANITIZE)
    target_compile_definitions(osr PUBLIC BOOST_USE_TSAN)
  endif()
  if("address" IN_LIST OSR_SANITIZE)
    target_compile_definitions(osr PUBLIC BOOST_USE_ASAN)
  endif()
endif()
# Asio's fenced blocks use std::atomic_thread_fence, which GCC warns about
# under ThreadSanitizer; the warning is about the dependency, not our code.
if("thread" IN_LIST OSR_SANITIZE)
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/osr/net/udp_client.cpp
    ${PROJECT_SOURCE_DIR}/osr/net/udp_server.cpp
    TARGET_DIRECTORY osr
    PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()

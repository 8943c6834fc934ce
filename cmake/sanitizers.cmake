if(OSR_SANITIZE)
  list(JOIN OSR_SANITIZE "," _osr_san)
  add_compile_options(-fsanitize=${_osr_san} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_osr_san})
  if("undefined" IN_LIST OSR_SANITIZE)
    # Undefined behaviour fails the test instead of printing and going on.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
if(OSR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's flow analysis reports uninitialised members inside libstdc++'s
  # std::regex and std::variant once sanitizer instrumentation is added; the
  # same code is clean in plain builds.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
if(OSR_SANITIZE)
  # Stackful coroutines (Asio's spawn) switch stacks behind the sanitizers'
  # backs with Boost.Context's assembly back-end, and the first exception
  # thrown on a coroutine then reads as a stack overflow. The ucontext
  # back-end tells them about each switch.
  add_compile_definitions(BOOST_USE_UCONTEXT)
  if("address" IN_LIST OSR_SANITIZE)
    add_compile_definitions(BOOST_USE_ASAN)
  endif()
  if("thread" IN_LIST OSR_SANITIZE)
    add_compile_definitions(BOOST_USE_TSAN)
  endif()
endif()

if(OSR_SANITIZE)
  list(JOIN OSR_SANITIZE "," _osr_san)
  add_compile_options(-fsanitize=${_osr_san} -fno-omit-frame-pointer)
  # Reports need file and line only: line tables (-g1) unless the build type
  # asks for its own debug level. Full -g costs a quarter of the compile time
  # of a template-heavy unit.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _osr_bt)
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_osr_bt}}" MATCHES "(^| )-g")
    add_compile_options(-g1)
  endif()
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
  # Points-to analysis takes a tenth of the compile time of the larger units
  # and buys little at -O1; the sanitizers do not depend on it.
  add_compile_options(-fno-tree-pta)
endif()

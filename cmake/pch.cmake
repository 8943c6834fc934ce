# Precompiled headers: the headers nearly every unit of a target parses again
# (the standard library's, GoogleTest's in the tests) are compiled once per
# tree. Only headers of other projects go in, never our own: a change to a
# library header rebuilds no more units than without them. OSR_PCH=OFF builds
# without, which shows whether every unit includes what it uses.
option(OSR_PCH "precompile the standard and GoogleTest headers" ${PROJECT_IS_TOP_LEVEL})

# ccache caches compiles that use or make a precompiled header only when
# told to ignore the #defines and time macros it cannot see through one; GCC
# must then preprocess to a reference to the header instead of its text.
set(OSR_PCH_LAUNCHER)
if(OSR_PCH AND CCACHE_PROGRAM)
  execute_process(COMMAND ${CCACHE_PROGRAM} --get-config sloppiness
    OUTPUT_VARIABLE _osr_sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" _osr_sloppiness "${_osr_sloppiness}")
  string(REPLACE "," ";" _osr_sloppiness "${_osr_sloppiness}")
  list(APPEND _osr_sloppiness pch_defines time_macros)
  list(REMOVE_ITEM _osr_sloppiness "")
  list(REMOVE_DUPLICATES _osr_sloppiness)
  list(JOIN _osr_sloppiness "," _osr_sloppiness)
  set(OSR_PCH_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${_osr_sloppiness}
    ${CCACHE_PROGRAM})
endif()

# Gives ${target} the precompiled headers ${ARGN} (<header> or "header"), or
# those of the target named after REUSE_FROM, which must be compiled with the
# same options (position-independence included).
function(osr_precompile_headers target)
  if(NOT OSR_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "REUSE_FROM")
    target_precompile_headers(${target} REUSE_FROM ${ARGV2})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
  if(OSR_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${OSR_PCH_LAUNCHER}")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
    endif()
  endif()
endfunction()

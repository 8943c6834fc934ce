# Links tests/support/failing_libc.cpp into ${test_target}: its malloc,
# calloc, realloc, posix_memalign and mremap take the place of the C
# library's for the whole program, the shared libraries included, so they
# are exported from it.
# ThreadSanitizer allocates through malloc while it starts, before a
# replacement could pass on to it: its tree (threaded tests only, none of
# them failing allocations) leaves the C library's calls in place.
if("thread" IN_LIST OSR_SANITIZE)
  return()
endif()
target_sources(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/failing_libc.cpp)
# Each call passes on by a jump, so that the allocator below sees the
# caller's own frames: LeakSanitizer, for one, leaves the dynamic loader's
# allocations alone only when the loader called it.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/failing_libc.cpp
  PROPERTIES COMPILE_OPTIONS -foptimize-sibling-calls)
foreach(symbol malloc calloc realloc posix_memalign mremap)
  target_link_options(${test_target} PRIVATE -Wl,--export-dynamic-symbol=${symbol})
endforeach()

# Links tests/support/failing_libc.cpp into ${test_target}: its malloc,
# calloc, realloc and mremap take the place of the C library's for the whole
# program, the shared libraries included, so they are exported from it.
target_sources(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/failing_libc.cpp)
foreach(symbol malloc calloc realloc mremap)
  target_link_options(${test_target} PRIVATE -Wl,--export-dynamic-symbol=${symbol})
endforeach()

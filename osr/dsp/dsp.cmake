# The equaliser's gliding sections advance their ramps and powers of ten in
# scalar registers; GCC's straight-line vectoriser packs the four floats of a
# power of ten into one vector and unpacks it every frame, which cost about a
# quarter of the gliding chain's time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/osr/dsp/eq_state.cpp
    ${PROJECT_SOURCE_DIR}/osr/dsp/eq_wavefront_avx.cpp
    TARGET_DIRECTORY osr
    PROPERTIES COMPILE_OPTIONS -fno-tree-slp-vectorize)
endif()

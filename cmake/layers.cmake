# The library is every .cpp below osr/, or only those of the layers named in
# OSR_LAYERS (paths below osr/), so work on one layer is not held up by another.
set(OSR_ALL_LAYERS util persist store model format audio dsp playback net osc_api)

function(osr_selected_layers out)
  if(OSR_LAYERS)
    set(${out} ${OSR_LAYERS} PARENT_SCOPE)
  else()
    set(${out} ${OSR_ALL_LAYERS} PARENT_SCOPE)
  endif()
endfunction()

function(osr_layer_sources out)
  osr_selected_layers(layers)
  # The account's requests run on net's compiled TLS stream and HTTP fields.
  if("model" IN_LIST layers AND NOT "net" IN_LIST layers)
    list(APPEND layers net)
  endif()
  set(sources)
  set(extras)
  foreach(layer ${layers})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/osr/${layer}/*.cpp)
    list(APPEND sources ${s})
    file(GLOB_RECURSE e CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/osr/${layer}/*.cmake)
    list(APPEND extras ${e})
  endforeach()
  list(REMOVE_DUPLICATES sources)
  if(NOT sources)
    # An empty shared library still links: keep one translation unit.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${sources} PARENT_SCOPE)
  set(OSR_LAYER_CMAKE_FILES ${extras} PARENT_SCOPE)
endfunction()

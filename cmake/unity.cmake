# Unity builds of the library: with OSR_UNITY_BATCH above 0, the sources of
# each folder are compiled together, in units of about that many, so a tree
# parses the folder's headers and instantiates its templates once per unit
# instead of once per source. For trees that build the library only to test
# it (the ThreadSanitizer and plain test trees); the main tree keeps one unit
# per source.
set(OSR_UNITY_BATCH 0 CACHE STRING "library sources per unity unit (0: no unity build)")

function(osr_unity_build target)
  if(NOT OSR_UNITY_BATCH GREATER 0)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(dirs)
  foreach(src ${sources})
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${dir}" key)
    list(APPEND dirs ${key})
    list(APPEND sources_${key} ${src})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  # Each folder in near-equal units, in file order.
  foreach(key ${dirs})
    list(LENGTH sources_${key} n)
    math(EXPR units "(${n} + ${OSR_UNITY_BATCH} - 1) / ${OSR_UNITY_BATCH}")
    set(i 0)
    foreach(src ${sources_${key}})
      math(EXPR unit "${i} * ${units} / ${n}")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP ${key}_${unit})
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  # A source with options of its own compiles alone. Those whose one option
  # is -Wno-tsan (Asio's fences, see the layers' .cmake files) join their
  # folder's units instead, and the whole library takes that option.
  foreach(src ${sources})
    get_source_file_property(options ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(options STREQUAL "-Wno-tsan")
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY COMPILE_OPTIONS)
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

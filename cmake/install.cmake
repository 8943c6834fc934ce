# `cmake --install`: the shared library, its headers (osr/<layer>/*.hpp and the
# generated osr/version.hpp), the exported target osr::osr with its package
# files, and osr.pc for pkg-config.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OSR_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/osr)

# The packages the public headers need, as cmake/dependencies.cmake finds them
# for osr_deps: keep these lists (and osrConfig.cmake.in) in step with it.
set(OSR_PUBLIC_BOOST_COMPONENTS system regex coroutine context)
set(OSR_PUBLIC_PKG_MODULES SNDFILE=sndfile SAMPLERATE=samplerate PORTAUDIO=portaudio-2.0)
set(OSR_PC_REQUIRES "sndfile, samplerate, portaudio-2.0, spdlog, fmt, openssl")
set(OSR_PC_REQUIRES_PRIVATE "libzip, zlib, sleef, libavcodec, libavutil")
set(OSR_PC_BOOST_LIBS "-lboost_regex -lboost_coroutine -lboost_context -lboost_system")

# osr_deps is exported beside the library (as osr::dependencies) so that the
# installed target links what the headers need; osr_private_deps is not.
set_target_properties(osr_deps PROPERTIES EXPORT_NAME dependencies)
install(TARGETS osr osr_deps EXPORT osrTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT osrTargets NAMESPACE osr:: DESTINATION ${OSR_CMAKE_INSTALL_DIR})

# The JSON headers are the library's own: they configure rapidjson (through
# cereal's JSON archive) and are included only from its .cpp files, so a host
# never gets that configuration. So are net/http_fields.hpp and
# format/v1/regex_instances.hpp, whose explicit instantiations a host's own
# copies of Beast and Boost.Regex cannot link to.
set(OSR_INTERNAL_HEADERS util/json.hpp util/json_optional.hpp util/json_reader.hpp
    util/json_archive.hpp format/json_input.hpp format/record_reading.hpp
    format/v1/regex_instances.hpp net/http_fields.hpp dsp/eq_wavefront.hpp
    dsp/limiter_block_run.hpp dsp/limiter_cursors.hpp dsp/limiter_kernels.hpp)
osr_selected_layers(_osr_layers)
foreach(layer ${_osr_layers})
  set(_osr_excluded)
  foreach(h ${OSR_INTERNAL_HEADERS})
    if(h MATCHES "^${layer}/")
      string(REPLACE "." "\\." h ${h})
      list(APPEND _osr_excluded REGEX "/osr/${h}$" EXCLUDE)
    endif()
  endforeach()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/osr/${layer}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/osr/${layer}
          FILES_MATCHING PATTERN "*.hpp" ${_osr_excluded})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/osr/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/osr)

# osrConfig.cmake finds the pkg-config modules again, without failing the
# user's configure step when one is missing (find_package reports it).
set(OSR_CONFIG_PKG_MODULES "")
foreach(m ${OSR_PUBLIC_PKG_MODULES})
  string(REPLACE "=" ";" m ${m})
  list(GET m 0 prefix)
  list(GET m 1 module)
  string(APPEND OSR_CONFIG_PKG_MODULES
    "if(NOT TARGET PkgConfig::${prefix})\n"
    "  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})\n"
    "  if(NOT ${prefix}_FOUND)\n"
    "    set(osr_FOUND FALSE)\n"
    "    set(osr_NOT_FOUND_MESSAGE \"pkg-config module ${module} not found\")\n"
    "    return()\n"
    "  endif()\n"
    "endif()\n")
endforeach()
list(JOIN OSR_PUBLIC_BOOST_COMPONENTS " " OSR_PUBLIC_BOOST_COMPONENTS)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/osrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/osrConfig.cmake
  INSTALL_DESTINATION ${OSR_CMAKE_INSTALL_DIR})
# Before 1.0 a minor version may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/osrConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/osrConfig.cmake ${PROJECT_BINARY_DIR}/osrConfigVersion.cmake
        DESTINATION ${OSR_CMAKE_INSTALL_DIR})

# The definitions the library sets for its users (the sanitizer trees' Boost
# fiber choice, for one); the dependencies' own come from their .pc files.
set(OSR_PC_DEFINITIONS
  "$<$<BOOL:$<TARGET_PROPERTY:osr,INTERFACE_COMPILE_DEFINITIONS>>: -D$<JOIN:$<TARGET_PROPERTY:osr,INTERFACE_COMPILE_DEFINITIONS>, -D>>")
# The prefix is found from where the file lies, so `cmake --install --prefix`
# anywhere gives a working file.
file(RELATIVE_PATH OSR_PC_PREFIX /_/${CMAKE_INSTALL_LIBDIR}/pkgconfig /_)
string(REGEX REPLACE "/$" "" OSR_PC_PREFIX "${OSR_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/osr.pc.in ${PROJECT_BINARY_DIR}/osr.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/osr.pc INPUT ${PROJECT_BINARY_DIR}/osr.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/osr.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

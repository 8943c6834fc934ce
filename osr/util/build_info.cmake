# Build information: cmake/build_info.cmake gathers the values, this turns
# them into the accessors of osr/util/build_info.hpp.

# The full revision; the short one from cmake/build_info.cmake is not enough.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE _osr_commit OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
string(TOLOWER "${_osr_commit}" _osr_commit)
if(NOT _osr_commit MATCHES "^[0-9a-f]+$")
  set(_osr_commit "")
endif()
# A short OSR_COMMIT (given by hand) still fills the leading digits.
if(NOT _osr_commit AND OSR_COMMIT MATCHES "^[0-9a-fA-F]+$")
  string(TOLOWER "${OSR_COMMIT}" _osr_commit)
endif()
string(LENGTH "${_osr_commit}" _osr_len)
if(_osr_len GREATER 40)
  string(SUBSTRING "${_osr_commit}" 0 40 _osr_commit)
endif()
while(_osr_len LESS 40)
  string(APPEND _osr_commit "0")
  string(LENGTH "${_osr_commit}" _osr_len)
endwhile()
set(OSR_BUILD_COMMIT "${_osr_commit}")

# "v<major>.<minor>_<7 digits>", the version taken from OSR_DISPLAY_VERSION.
if(OSR_DISPLAY_VERSION MATCHES "^v?([0-9]+)\\.([0-9]+)")
  set(_osr_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
else()
  set(_osr_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
endif()
string(SUBSTRING "${OSR_BUILD_COMMIT}" 0 7 _osr_short)
set(OSR_BUILD_DISPLAY_VERSION "v${_osr_version}_${_osr_short}")

# The site's domain only: no scheme, path or characters a C string would need escaped.
string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://" "" _osr_site "${OSR_PRODUCT_SITE}")
string(REGEX REPLACE "[/?#].*$" "" _osr_site "${_osr_site}")
string(REGEX REPLACE "[^A-Za-z0-9.:-]" "" OSR_BUILD_SITE "${_osr_site}")

file(READ ${PROJECT_SOURCE_DIR}/LICENSE _osr_license_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "static_cast<char>(0x\\1)," OSR_BUILD_LICENSE_BYTES
       "${_osr_license_hex}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/osr/util/build_info.cpp.in)

configure_file(${PROJECT_SOURCE_DIR}/osr/util/build_info.cpp.in
               ${PROJECT_BINARY_DIR}/generated/osr/util/build_info.cpp @ONLY)
target_sources(osr PRIVATE ${PROJECT_BINARY_DIR}/generated/osr/util/build_info.cpp)

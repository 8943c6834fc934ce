# osr/version.hpp in the build tree (installed beside the other headers).
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in
               ${PROJECT_BINARY_DIR}/generated/osr/version.hpp @ONLY)

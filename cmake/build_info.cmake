# Build information the library reports about itself.
set(OSR_DISPLAY_VERSION "${PROJECT_VERSION}" CACHE STRING "version shown to users")
set(OSR_PRODUCT_SITE "https://osr.example.org" CACHE STRING "the product's web address")
execute_process(
  COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE OSR_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT OSR_COMMIT)
  set(OSR_COMMIT "unknown")
endif()
file(READ ${PROJECT_SOURCE_DIR}/LICENSE OSR_LICENSE_TEXT)

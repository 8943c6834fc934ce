# Runs against the loopback TLS server of the tests.
file(GLOB tls_support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/tls/*.cpp)
target_sources(osr_${name} PRIVATE ${tls_support_sources})

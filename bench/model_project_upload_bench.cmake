# Runs against the loopback TLS server of the tests.
include(${PROJECT_SOURCE_DIR}/tests/support/tls/tls.cmake)
target_link_libraries(osr_${name} PRIVATE osr_tls_test_support)

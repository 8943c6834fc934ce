# --- UDP transport and OSC codec ---------------------------------------------
# Asio's fences under ThreadSanitizer (see osr/util/util.cmake).
if("thread" IN_LIST OSR_SANITIZE)
  target_compile_options(${test_target} PRIVATE -Wno-tsan)
endif()

# The multicast variables are read once per process: each case is a process
# of its own. Those that join a group run in a network namespace of their own.
if(NOT OSR_CONCURRENCY_TESTS_ONLY)
  set(osr_netns ${CMAKE_CURRENT_LIST_DIR}/udp_netns.sh)
  function(osr_udp_env_test name filter netns env)
    set(cmd $<TARGET_FILE:${test_target}> --gtest_filter=${filter})
    if(netns)
      set(cmd ${osr_netns} ${cmd})
      list(APPEND env OSR_TEST_NETNS=1)
    endif()
    add_test(NAME net_env.${name} COMMAND ${cmd})
    set_tests_properties(net_env.${name} PROPERTIES
      ENVIRONMENT "${env}" LABELS net SKIP_RETURN_CODE 77
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endfunction()
  osr_udp_env_test(hops_300 udp_environment.hops_out_of_range_fails_every_run_with_a_group
    OFF "OSR_UDPM_HOPS=300")
  osr_udp_env_test(hops_minus_1 udp_environment.hops_out_of_range_fails_every_run_with_a_group
    OFF "OSR_UDPM_HOPS=-1")
  osr_udp_env_test(join_loopback udp_multicast.joins_on_the_given_interface_and_receives
    ON "OSR_UDPM_IFACE=127.0.0.1")
  osr_udp_env_test(hops_leading_integer udp_multicast.hops_take_the_leading_integer_and_are_read_once
    ON "OSR_UDPM_HOPS= 7x;OSR_UDPM_IFACE=127.0.0.1")
  osr_udp_env_test(hops_letters udp_multicast.hops_without_a_number_leave_the_time_to_live_alone
    ON "OSR_UDPM_HOPS=abc;OSR_UDPM_IFACE=127.0.0.1")
  osr_udp_env_test(interface_name udp_multicast.interface_name_lets_the_system_choose
    ON "OSR_UDPM_IFACE=lo")
endif()
# --- end of UDP transport and OSC codec

# --- HTTPS client -------------------------------------------------------------
include(${PROJECT_SOURCE_DIR}/tests/support/tls/tls.cmake)
target_link_libraries(${test_target} PRIVATE osr_tls_test_support)
# The HTTPS tests' rig, compiled once for all of them.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/https_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/https_messages.cpp)
# --- end of HTTPS client

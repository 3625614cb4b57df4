# The listener thread, commander sessions and session lifetimes. Included
# by this folder's CMakeLists.txt.
if(WIN32)
  set(ZT_TCP_PROBE tcp_probe_win32.cc)
else()
  set(ZT_TCP_PROBE tcp_probe_posix.cc)
endif()
add_library(zt_session_probes STATIC
  control_feed.cc
  ${ZT_TCP_PROBE}
  srq_log.cc
)
target_include_directories(zt_session_probes PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(zt_session_probes PUBLIC zt_sim zt_process_census Threads::Threads)
if(WIN32)
  target_link_libraries(zt_session_probes PUBLIC ws2_32)
endif()

# Host threads written in C, calling the entry table on one session at once.
add_library(zt_race_host STATIC race_host.c)
target_include_directories(zt_race_host PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(zt_race_host PUBLIC Threads::Threads)

# Through the loaded module.
zt_add_test(session_listener_tests
  listener_thread_test.cc
  listener_start_test.cc
  cmdr_session_test.cc
  lifetime_test.cc
  LIBS zt_race_host zt_session_probes zt_driver_fixture zt_host zt_sim)
# One test runs the process out of descriptors for a moment, which the
# undefined-behaviour checker cannot work without.
if(ZT_SANITIZE MATCHES "undefined")
  target_compile_definitions(session_listener_tests PRIVATE ZT_TEST_UNDER_UBSAN)
endif()

# On the core library: the device-clear event and the platform's fault
# switches are only reachable from inside.
zt_add_test(session_control_notice_tests
  control_notice_test.cc
  LIBS zt_session_probes zt_core zt_host zt_sim)

# One session from many host threads, through the loaded module.
zt_add_test(session_concurrency_tests
  concurrent_calls_test.cc
  LIBS zt_race_host zt_session_probes zt_driver_fixture zt_host zt_sim)

# The call gate on the core library, a commander without its wake event,
# and the table of a session's end.
zt_add_test(session_gate_tests
  call_gate_test.cc
  session_end_test.cc
  LIBS zt_session_probes zt_core zt_test_support zt_host zt_sim)

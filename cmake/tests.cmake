# The GoogleTest suite: the files of tests/*_test.cpp linked into a few
# executables that share one main, so that a change to the library relinks a
# handful of them, not one per file. ctest still runs every test by itself
# (gtest_discover_tests registers each one, and each runs in a process of its
# own), so a test that sets process-wide state, forks or exits stays apart.
#
# A file that restarts, stops or freezes the database server (its name
# matches restart|outage|memory|failover) runs alone; a *_long_test file is
# labelled "long" (CI runs it, scripts/test --quick skips it). Both groups are
# found by name and get executables of their own, as their tests carry those
# properties. Every other file is listed below under its area.

set(TARNWICK_TEST_AREAS host api auth catalogue content storage ops)
set(host_TESTS
  allowlist body_budget client_ip connect_error_text cpu_count http_core http_hardening json
  leaving_clients logging pg_multi_host pg_pool query_string request_id settings shielded text)
set(api_TESTS envelope failed_calls failure_tables http_readers in_doubt_writes json_body json_objects pool_isolation row_ids
  text_limits)
set(auth_TESTS auth_session identity login_attempts tokens)
set(catalogue_TESTS catalogue_read catalogue_write)
set(content_TESTS bench_statements favorites listing_equivalence screen_totals screens sections)
set(storage_TESTS file_client_resets file_endpoints multipart paths static_files upload_form)
set(ops_TESTS command_line drain drain_rounds instance_events ops startup systemd)

file(GLOB TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
file(GLOB TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(tarnwick_test_support STATIC ${TEST_SUPPORT} ${CMAKE_SOURCE_DIR}/tests/support/empty.cpp)
target_include_directories(tarnwick_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tarnwick_test_support PUBLIC tarnwick_core GTest::gtest)
target_compile_definitions(tarnwick_test_support PUBLIC
  TARNWICK_BINARY="$<TARGET_FILE:tarnwick-api>"
  TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Sort every file into its executable: the two groups by name, the rest by
# the lists above; a file in none of them stops the configuration.
set(serial_TESTS "")
set(long_TESTS "")
set(serial_long_TESTS "")
foreach(test_source ${TEST_SOURCES})
  get_filename_component(test_file ${test_source} NAME_WE)
  string(REGEX REPLACE "_test$" "" test_stem ${test_file})
  set(group "")
  if(test_file MATCHES "restart|outage|memory|failover")
    set(group serial)
  endif()
  if(test_file MATCHES "_long_test$")
    if(group STREQUAL "serial")
      set(group serial_long)
    else()
      set(group long)
    endif()
  endif()
  if(group STREQUAL "")
    foreach(area ${TARNWICK_TEST_AREAS})
      if(test_stem IN_LIST ${area}_TESTS)
        set(group ${area})
      endif()
    endforeach()
  endif()
  if(group STREQUAL "")
    message(FATAL_ERROR "tests/${test_file}.cpp belongs to no test executable: "
                        "add \"${test_stem}\" to one of the area lists of cmake/tests.cmake")
  endif()
  list(APPEND ${group}_TEST_FILES ${test_source})
endforeach()

foreach(group ${TARNWICK_TEST_AREAS} serial long serial_long)
  if(NOT ${group}_TEST_FILES)
    continue()
  endif()
  set(target ${group}_tests)
  add_executable(${target} ${${group}_TEST_FILES})
  target_link_libraries(${target} PRIVATE tarnwick_test_support GTest::gtest_main GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM tarnwick_core)
  add_dependencies(${target} tarnwick-api)
  set(properties TIMEOUT 300)
  if(group MATCHES "^serial")
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(group MATCHES "long$")
    list(APPEND properties LABELS long)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endforeach()

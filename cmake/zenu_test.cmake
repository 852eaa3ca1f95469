# zenu_add_test(name SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...] [SIM_CAMERA])
# SIM_CAMERA: the tests drive the simulated camera on the real clock; they run
# one at a time, as a starved simulator drops frames.
# One test binary per module, registered with CTest test by test (cross-built:
# one CTest test per binary, run by the emulator).
include(GoogleTest)
function(zenu_add_test name)
  if(NOT ZENU_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SIM_CAMERA" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  zenu_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(lock)
  if(T_SIM_CAMERA)
    set(lock RESOURCE_LOCK sim_camera)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Each start of the emulator costs seconds: one test per binary.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    return()
  endif()
  if(ZENU_PCH)
    # GoogleTest's header parsed once for every test (scripts/test; off by
    # default, as ccache does not cache compiles that use it).
    if(NOT TARGET zenu_gtest_pch)
      add_executable(zenu_gtest_pch ${PROJECT_SOURCE_DIR}/testing/gtest_pch.cpp)
      target_link_libraries(zenu_gtest_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
      target_precompile_headers(zenu_gtest_pch PRIVATE <gtest/gtest.h>)
    endif()
    target_precompile_headers(${name} REUSE_FROM zenu_gtest_pch)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${lock}
    TEST_PREFIX "${name}.")
endfunction()

# zenu_browser_test(name ENTRY file.mjs SCREENS dir)
# Browser journeys: Node's test runner drives Debian's Chromium
# (playwright-core, installed by scripts/setup from the lock file) against the
# agent that testing/console_env starts on the simulated camera. Screenshots go
# to build/<dir>. Without node on PATH they are not registered, with a warning;
# with ZENU_STRICT (CI) that stops the configure. Results in TAP, which
# scripts/test_summary counts journey by journey.
function(zenu_browser_test name)
  if(NOT ZENU_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(B "" "ENTRY;SCREENS" "" ${ARGN})
  find_program(ZENU_NODE node)
  if(NOT ZENU_NODE)
    if(ZENU_STRICT)
      message(FATAL_ERROR "${name}: no node on PATH (scripts/setup installs it); "
        "ZENU_STRICT (CI) does not leave the browser journeys unregistered")
    endif()
    message(WARNING "${name}: no node on PATH (scripts/setup installs it); not registered")
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${ZENU_NODE} --test --test-reporter=tap ${B_ENTRY}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 600
    LABELS browser
    RESOURCE_LOCK sim_camera
    SKIP_REGULAR_EXPRESSION "# every journey skipped: "
    ENVIRONMENT "ZENU_CONSOLE_ENV=$<TARGET_FILE:console_env>;ZENUPRINT_BIN=$<TARGET_FILE:zenuprint>;ZENU_SCREENS_DIR=${CMAKE_SOURCE_DIR}/build/${B_SCREENS}")
endfunction()

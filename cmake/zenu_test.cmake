# zenu_add_test(name SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...] [SIM_CAMERA])
# SIM_CAMERA: the tests drive the simulated camera on the real clock, with the
# camera's stream, its depth processing and the live loop busy at once. They
# run one at a time and hold the processors that needs (ctest -j counts them;
# on a machine with fewer a test runs alone), so that a parallel run cannot
# starve the camera: a lost camera or a late picture is then a fault, not
# something the tests try again.
# One test binary per module, registered with CTest test by test (cross-built:
# one CTest test per binary, run by the emulator).
include(GoogleTest)
# Processors a real-time camera test holds: the simulated stream, the session's
# depth processing, the live measuring loop and the test (or program) driving them.
set(ZENU_SIM_CAMERA_PROCESSORS 3)
# The real-time camera binaries, checked once every directory is read: each of
# their tests must hold the simulated camera's lock and processors.
function(zenu_check_sim_camera_tests name)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  get_property(bins GLOBAL PROPERTY ZENU_SIM_CAMERA_BINARIES)
  if(NOT bins)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zenu_add_sim_camera_check)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZENU_SIM_CAMERA_BINARIES ${name})
endfunction()
function(zenu_add_sim_camera_check)
  get_property(bins GLOBAL PROPERTY ZENU_SIM_CAMERA_BINARIES)
  string(REPLACE ";" "," bins "${bins}")
  add_test(NAME sim_camera_test_properties
    COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} "-DBINARIES=${bins}"
            -DPROCESSORS=${ZENU_SIM_CAMERA_PROCESSORS} -P ${PROJECT_SOURCE_DIR}/cmake/check_sim_camera_tests.cmake)
endfunction()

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
  # Properties go to every discovered test as name-value pairs: an empty value
  # would drop out and shift the rest (an empty LABELS once swallowed the
  # camera tests' lock), so only set ones are listed.
  set(labels ${T_LABELS})
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SIM_CAMERA)
    zenu_check_sim_camera_tests(${name})
    list(APPEND labels sim_camera)
    list(APPEND props RESOURCE_LOCK sim_camera PROCESSORS ${ZENU_SIM_CAMERA_PROCESSORS})
  endif()
  list(LENGTH labels nlabels)
  if(nlabels GREATER 1)
    message(FATAL_ERROR "${name}: one label at most (a list does not survive test discovery)")
  endif()
  if(labels)
    list(APPEND props LABELS ${labels})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Each start of the emulator costs seconds: one test per binary.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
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
    PROPERTIES ${props}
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
    # Chromium, node and the program on the simulated camera at once.
    PROCESSORS 4
    SKIP_REGULAR_EXPRESSION "# every journey skipped: "
    ENVIRONMENT "ZENU_CONSOLE_ENV=$<TARGET_FILE:console_env>;ZENUPRINT_BIN=$<TARGET_FILE:zenuprint>;ZENU_SCREENS_DIR=${CMAKE_SOURCE_DIR}/build/${B_SCREENS}")
endfunction()

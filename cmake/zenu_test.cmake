# zenu_add_test(name SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...])
# One test binary per module, registered with CTest test by test.
include(GoogleTest)
function(zenu_add_test name)
  if(NOT ZENU_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  zenu_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    TEST_PREFIX "${name}.")
endfunction()

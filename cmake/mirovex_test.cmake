# mirovex_unit_test(name SOURCES ... LIBS ...): a GoogleTest executable whose
# cases are registered with ctest one by one.
function(mirovex_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # A hang guard, not a bound under test: the sanitizer build runs hashing
  # loops (the PIN's key derivation) about a hundred times slower.
  set(timeout 120)
  if(MIROVEX_SANITIZE)
    set(timeout 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
endfunction()

# mirovex_python_test(name script [ARGS ...] [TIMEOUT s]): a Python test run
# with Debian's interpreter. It gets the build folder, the source folder and
# the program's path in MIROVEX_BUILD_DIR, MIROVEX_SOURCE_DIR and MIROVEX_EXE,
# NO_PROXY for loopback, and the build's sanitizers (empty in the plain
# build) in MIROVEX_BUILD_SANITIZERS. In the sanitizer build it runs under
# tests/sanitizer/run_checked.py.
function(mirovex_python_test name script)
  cmake_parse_arguments(T "" "TIMEOUT" "ARGS;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(run)
  if(MIROVEX_SANITIZE)
    # Fails the test when a program it started wrote a sanitizer report.
    set(run ${CMAKE_SOURCE_DIR}/tests/sanitizer/run_checked.py)
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 -u ${run} ${script} ${T_ARGS} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(env "MIROVEX_BUILD_DIR=${CMAKE_BINARY_DIR}" "MIROVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      "NO_PROXY=127.0.0.1,localhost,::1" "no_proxy=127.0.0.1,localhost,::1" "PYTHONDONTWRITEBYTECODE=1"
      "MIROVEX_BUILD_SANITIZERS=${MIROVEX_SANITIZE}")
  if(TARGET mirovex)
    list(APPEND env "MIROVEX_EXE=$<TARGET_FILE:mirovex>")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
endfunction()

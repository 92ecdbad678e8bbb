include(GoogleTest)
find_package(GTest REQUIRED)

# vellble_add_test(<name> SOURCES <files...> [LIBS <targets...>] [RUNS_TOOL] [THREADS])
# Builds one GoogleTest executable linked with the library, the test kit and the
# test support code, and registers its tests with CTest.
#   RUNS_TOOL  the tests run the built vellble tool as a process; they get its
#              path as VELLBLE_CLI_PATH
#   THREADS    the tests start threads of their own or of the library: only
#              these are built and run under ThreadSanitizer
function(vellble_add_test name)
  cmake_parse_arguments(ARG "RUNS_TOOL;THREADS" "" "SOURCES;LIBS" ${ARGN})
  if(VELLBLE_TSAN AND NOT ARG_THREADS)
    return()
  endif()
  if(ARG_RUNS_TOOL AND NOT TARGET vellble_cli)
    message(FATAL_ERROR "${name} runs the tool, which this build leaves out (VELLBLE_BUILD_TOOLS)")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # The test files of a program are compiled together: they share the test
  # framework's and the JSON library's templates, which dominate their compile
  # time. Names in their unnamed namespaces must therefore differ between files.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # The test programs' own code is compiled lightly, with line tables for the
  # failures' and sanitizers' reports: what they test is the library, built as
  # the configuration says.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1> -g1)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE vellble_test_options vellble_test_support vellble vellble_testing
    GTest::gmock GTest::gtest_main ${ARG_LIBS})
  if(ARG_RUNS_TOOL)
    add_dependencies(${name} vellble_cli)
    target_compile_definitions(${name} PRIVATE VELLBLE_CLI_PATH="$<TARGET_FILE:vellble_cli>")
  endif()
  # A test that hangs fails after five minutes instead of holding the whole run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "VELLBLE_TEST_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures;VELLBLE_TEST_RESOURCES=${PROJECT_SOURCE_DIR}/resources")
endfunction()

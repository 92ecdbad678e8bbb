include(GoogleTest)
find_package(GTest REQUIRED)

# vellble_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# Builds one GoogleTest executable linked with the library and the test support
# code, and registers its tests with CTest.
function(vellble_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELLBLE_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE vellble_test_support vellble vellble_testing GTest::gmock GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELLBLE_TEST_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures;VELLBLE_TEST_RESOURCES=${PROJECT_SOURCE_DIR}/resources")
endfunction()

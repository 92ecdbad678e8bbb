# The API reference of the public headers: HTML pages made by Doxygen from the
# headers' comments (docs/api/Doxyfile.in, the main page docs/api/mainpage.md)
# into <build>/docs/api/html, by the target vellble_api_docs, part of a whole
# build. Installed with the development package (cmake/VellbleInstall.cmake);
# the test docs.api (tests/docs) fails on every error in the comments.
# Sets VELLBLE_API_DOCS_DIR when the build makes the reference.
option(VELLBLE_BUILD_API_DOCS "Make the API reference of the public headers (needs doxygen)"
  ${PROJECT_IS_TOP_LEVEL})
if(NOT VELLBLE_BUILD_API_DOCS)
  return()
endif()
find_package(Doxygen QUIET)
# Doxygen reads the headers through docs/api/doc_comments.py.
find_package(Python3 3.9 QUIET COMPONENTS Interpreter)
if(NOT TARGET Doxygen::doxygen OR NOT Python3_Interpreter_FOUND)
  message(STATUS "doxygen or python3 not found: no API reference")
  return()
endif()

# Doxygen starts the filter once per header: the interpreter itself, not a
# launcher in front of it (such as pyenv's shims), keeps that quick.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE VELLBLE_API_DOCS_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed OR NOT VELLBLE_API_DOCS_PYTHON)
  set(VELLBLE_API_DOCS_PYTHON ${Python3_EXECUTABLE})
endif()

set(VELLBLE_API_DOCS_DIR ${PROJECT_BINARY_DIR}/docs/api)
configure_file(${PROJECT_SOURCE_DIR}/docs/api/Doxyfile.in ${VELLBLE_API_DOCS_DIR}/Doxyfile @ONLY)
file(GLOB_RECURSE VELLBLE_API_DOCS_INPUTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/vellble/*.hpp)
# Made afresh each time, so that no page of a header since removed is left over.
add_custom_command(
  OUTPUT ${VELLBLE_API_DOCS_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELLBLE_API_DOCS_DIR}/html
  COMMAND Doxygen::doxygen ${VELLBLE_API_DOCS_DIR}/Doxyfile
  DEPENDS ${VELLBLE_API_DOCS_INPUTS} ${VELLBLE_API_DOCS_DIR}/Doxyfile
          ${PROJECT_SOURCE_DIR}/docs/api/mainpage.md ${PROJECT_SOURCE_DIR}/docs/api/doc_comments.py
  COMMENT "Making the API reference (Doxygen)")
add_custom_target(vellble_api_docs ALL DEPENDS ${VELLBLE_API_DOCS_DIR}/html/index.html)

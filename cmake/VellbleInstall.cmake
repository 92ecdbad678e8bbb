# Installs the library, its public headers, the CMake package, the pkg-config
# file and the resources; and describes the Debian package CPack makes of them.

set(VELLBLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vellble)

install(TARGETS vellble vellble_request EXPORT vellbleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(TARGETS vellble_testing vellble_simulator EXPORT vellbleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vellble ${VELLBLE_GENERATED_INCLUDE}/vellble
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT vellbleTargets NAMESPACE vellble:: DESTINATION ${VELLBLE_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vellbleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vellbleConfig.cmake INSTALL_DESTINATION ${VELLBLE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vellbleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vellbleConfig.cmake ${PROJECT_BINARY_DIR}/vellbleConfigVersion.cmake
  DESTINATION ${VELLBLE_CMAKE_DIR} COMPONENT development)

if(VELLBLE_BUILD_SHARED)
  set(VELLBLE_PC_LIBS_PRIVATE "")
  set(VELLBLE_PC_CFLAGS "")
else()
  set(VELLBLE_PC_LIBS_PRIVATE "-lvellble-request -lpthread")
  set(VELLBLE_PC_CFLAGS "-DVELLBLE_STATIC_DEFINE")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vellble.pc.in ${PROJECT_BINARY_DIR}/vellble.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellble.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vellble/resources
  COMPONENT library)

if(TARGET vellble_cli)
  install(TARGETS vellble_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# One Debian package with everything: library, headers, package files, the tool
# and the resources. Run `cpack -G DEB` in the build tree.
set(CPACK_PACKAGE_NAME vellble)
set(CPACK_PACKAGE_VENDOR "vellble developers")
set(CPACK_PACKAGE_CONTACT "vellble developers <dev@vellble.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Run-time libraries found by dpkg-shlibdeps, plus the JSON headers the public
# headers include.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nlohmann-json3-dev (>= 3.10)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

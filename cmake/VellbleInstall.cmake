# Installs the library, its public headers, the CMake package, the pkg-config
# file and the resources; and describes the Debian package CPack makes of them.

set(VELLBLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vellble)

# The host's library, and the library of other tools' recordings that the tool
# links (a host links it only when it reads or writes them).
install(TARGETS vellble EXPORT vellbleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(TARGETS vellble_interop EXPORT vellbleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT interop NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT interop)
install(TARGETS vellble_testing vellble_simulator EXPORT vellbleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(VELLBLE_WITH_REPORT)
  install(TARGETS vellble_report EXPORT vellbleTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

# A backend or an area left out of the build leaves its headers out too.
set(VELLBLE_HEADER_EXCLUDES)
if(NOT VELLBLE_WITH_GPSD)
  list(APPEND VELLBLE_HEADER_EXCLUDES PATTERN gpsd_location_source.hpp EXCLUDE)
endif()
if(NOT VELLBLE_WITH_BLUEZ)
  list(APPEND VELLBLE_HEADER_EXCLUDES PATTERN bluez_central.hpp EXCLUDE)
endif()
if(NOT VELLBLE_WITH_REPORT)
  list(APPEND VELLBLE_HEADER_EXCLUDES REGEX "/report(/|$)" EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vellble ${VELLBLE_GENERATED_INCLUDE}/vellble
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development ${VELLBLE_HEADER_EXCLUDES})

install(EXPORT vellbleTargets NAMESPACE vellble:: DESTINATION ${VELLBLE_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vellbleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vellbleConfig.cmake INSTALL_DESTINATION ${VELLBLE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vellbleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vellbleConfig.cmake ${PROJECT_BINARY_DIR}/vellbleConfigVersion.cmake
  DESTINATION ${VELLBLE_CMAKE_DIR} COMPONENT development)

# The pkg-config file names its prefix relative to where it is installed, so
# that it holds for any --prefix (and DESTDIR or package staging). A static
# library lists what it was linked with for `pkg-config --static`.
file(RELATIVE_PATH VELLBLE_PC_PREFIX_FROM_PCFILEDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VELLBLE_PC_PREFIX_FROM_PCFILEDIR "${VELLBLE_PC_PREFIX_FROM_PCFILEDIR}")
if(VELLBLE_BUILD_SHARED)
  set(VELLBLE_PC_REQUIRES_PRIVATE "")
  set(VELLBLE_PC_LIBS_PRIVATE "")
  set(VELLBLE_PC_CFLAGS "")
else()
  # libcurl by name: Debian's libcurl.pc, asked for --static, names the static
  # libraries of every backend curl was built with, which are not installed.
  set(VELLBLE_PC_REQUIRES_PRIVATE "libcrypto simdjson libzip libpng libpcre2-8")
  set(VELLBLE_PC_LIBS_PRIVATE "-lcurl -lpthread")
  foreach(lib IN LISTS CMAKE_DL_LIBS)
    string(APPEND VELLBLE_PC_LIBS_PRIVATE " -l${lib}")
  endforeach()
  set(VELLBLE_PC_CFLAGS "-DVELLBLE_STATIC_DEFINE")
endif()
if(VELLBLE_WITH_GPSD AND NOT VELLBLE_BUILD_SHARED)
  string(APPEND VELLBLE_PC_REQUIRES_PRIVATE " libgps")
endif()
# sdbus-c++ by name too: its .pc file requires libsystemd's, which only the
# development package of libsystemd installs.
if(VELLBLE_WITH_BLUEZ AND NOT VELLBLE_BUILD_SHARED)
  string(APPEND VELLBLE_PC_LIBS_PRIVATE " -lsdbus-c++")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vellble.pc.in ${PROJECT_BINARY_DIR}/vellble.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellble.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vellble/resources
  COMPONENT library)

if(TARGET vellble_cli)
  # The installed tool finds the library beside it under any prefix, also
  # before ldconfig knows the library (as after an install to /usr/local).
  if(VELLBLE_BUILD_SHARED)
    file(RELATIVE_PATH VELLBLE_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(vellble_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${VELLBLE_LIBDIR_FROM_BINDIR}")
  endif()
  install(TARGETS vellble_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# One Debian package per component (`cpack -G DEB` in the build tree): the
# library with its resources (libvellble1), the library of other tools'
# recordings (libvellble-interop1, the only one that needs libpcap and pugixml),
# the development files (libvellble-dev) and the tool (vellble).
set(CPACK_PACKAGE_NAME vellble)
set(CPACK_PACKAGE_VENDOR "vellble developers")
set(CPACK_PACKAGE_CONTACT "vellble developers <dev@vellble.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library interop development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvellble1)
set(CPACK_DEBIAN_INTEROP_PACKAGE_NAME libvellble-interop1)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvellble-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vellble)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "${PROJECT_DESCRIPTION}: the library and its fallback reference data")
set(CPACK_COMPONENT_INTEROP_DESCRIPTION "${PROJECT_DESCRIPTION}: recordings of other tools (btsnoop, pcap, GPX, NMEA)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${PROJECT_DESCRIPTION}: headers, CMake and pkg-config files")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${PROJECT_DESCRIPTION}: the command-line tool")
# Each package depends on the packages of the components it uses, at this version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_INTEROP_DEPENDS library)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library interop)
set(CPACK_COMPONENT_TOOLS_DEPENDS library interop)
# Run-time libraries found by dpkg-shlibdeps (the project's own two found in the
# build tree); the development files also need the JSON headers the public
# headers include.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "nlohmann-json3-dev (>= 3.10)")
# A shlibs file, so that packages built against the libraries depend on them;
# CPack adds the ldconfig calls for a library in /usr/lib itself.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

if(VELLBLE_DOCS_DIR)
  install(DIRECTORY ${VELLBLE_DOCS_DIR}/man1 ${VELLBLE_DOCS_DIR}/man5
    DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT tools)
  install(FILES ${VELLBLE_DOCS_DIR}/vellble.bash RENAME vellble
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
  install(FILES ${VELLBLE_DOCS_DIR}/_vellble
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)
endif()

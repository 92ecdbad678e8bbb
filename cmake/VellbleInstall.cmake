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
  list(APPEND VELLBLE_HEADER_EXCLUDES PATTERN gpsd_location_source.hpp EXCLUDE PATTERN gpsd_report.hpp EXCLUDE)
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
  # The Wireshark dissector of the roadside frames, for `wireshark -X
  # lua_script:` or a user's personal plugins folder: kept beside the tool's
  # data rather than in Wireshark's global plugins, which every user loads.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/vellble.lua
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vellble/wireshark COMPONENT tools)
endif()

if(TARGET vellbled)
  if(VELLBLE_BUILD_SHARED)
    file(RELATIVE_PATH VELLBLE_LIBDIR_FROM_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(vellbled PROPERTIES INSTALL_RPATH "$ORIGIN/${VELLBLE_LIBDIR_FROM_SBINDIR}")
  endif()
  install(TARGETS vellbled RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
  # systemd's folders and D-Bus's are below the prefix (/usr/lib/systemd/system
  # in the package), whatever the library folder is.
  install(FILES ${VELLBLED_SOURCE_DIR}/vellbled.sysusers DESTINATION lib/sysusers.d
    RENAME vellbled.conf COMPONENT daemon)
  install(FILES ${VELLBLED_SOURCE_DIR}/dbus/org.vellble.Receiver1.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d COMPONENT daemon)
  install(FILES ${VELLBLED_SOURCE_DIR}/dbus/org.vellble.Receiver1.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces COMPONENT daemon)
  # Made when installed: the unit names the program where it is installed,
  # and the configuration example goes to /etc for a system installation
  # (prefix /usr, as in the package, where it is a conffile), else to the
  # prefix's etc, never outside the prefix.
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/VellbleInstallMade.cmake\")
    vellble_install_made(DESTINATION \"${CMAKE_INSTALL_MANDIR}/man8\" GZIP
      FILE \"${VELLBLED_SOURCE_DIR}/docs/vellbled.8\" WHAT \"the service's man page\")
    vellble_install_made(DESTINATION \"${CMAKE_INSTALL_MANDIR}/man5\" GZIP
      FILE \"${VELLBLED_SOURCE_DIR}/docs/vellbled.conf.5\" WHAT \"the service's configuration page\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(vellbled_etc /etc/vellble)
    else()
      set(vellbled_etc \"\${CMAKE_INSTALL_PREFIX}/etc/vellble\")
    endif()
    vellble_install_made(DESTINATION \"\${vellbled_etc}\"
      FILE \"${VELLBLED_SOURCE_DIR}/vellbled.conf\" WHAT \"the service's configuration example\")
    set(VELLBLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/vellbled\")
    set(vellbled_unit \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/vellbled.service\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${vellbled_unit}\")
    configure_file(\"${VELLBLED_SOURCE_DIR}/vellbled.service.in\" \"\$ENV{DESTDIR}\${vellbled_unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${vellbled_unit}\")"
    COMPONENT daemon)
endif()

# One Debian package per component (`cpack -G DEB` in the build tree): the
# library with its resources (libvellble1), the library of other tools'
# recordings (libvellble-interop1, the only one that needs libpcap and pugixml),
# the development files (libvellble-dev), the tool (vellble) and, where the
# BlueZ central is built, the service (vellbled).
set(CPACK_PACKAGE_NAME vellble)
set(CPACK_PACKAGE_VENDOR "vellble developers")
set(CPACK_PACKAGE_CONTACT "vellble developers <dev@vellble.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library interop development tools)
if(TARGET vellbled)
  list(APPEND CPACK_COMPONENTS_ALL daemon)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvellble1)
set(CPACK_DEBIAN_INTEROP_PACKAGE_NAME libvellble-interop1)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvellble-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vellble)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME vellbled)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
# Each package's description: its own synopsis, then what vellble is. CPack
# puts the package summary before every description unless it is CPack's
# default one, so the summary is that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(VELLBLE_DEB_ABOUT [[
vellble receives the traffic information freeway roadside units broadcast
over Bluetooth Low Energy: it assembles the advertisement frames, decodes and
verifies each unit's signed message, infers the direction of travel, keeps its
reference data up to date and hands each result to the host program as JSON.
]])
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "roadside-unit traffic broadcast receiver (library)
${VELLBLE_DEB_ABOUT}
This package holds the shared library and its fallback reference data.")
set(CPACK_DEBIAN_INTEROP_DESCRIPTION "roadside-unit traffic broadcast receiver (recordings library)
${VELLBLE_DEB_ABOUT}
This package holds the library that reads and writes other tools'
recordings: btsnoop, pcap and pcapng captures, GPX tracks and NMEA logs.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "roadside-unit traffic broadcast receiver (development files)
${VELLBLE_DEB_ABOUT}
This package holds the headers, the CMake package and the pkg-config file,
and the static libraries of the test kit, the drive simulator and the drive
report.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "roadside-unit traffic broadcast receiver (command-line tool)
${VELLBLE_DEB_ABOUT}
This package holds the vellble command: live scan, replay of recorded drives,
drive reports, decoding, import and export of other tools' recordings and
reference data updates; and a Wireshark dissector of the roadside frames.")
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "roadside-unit traffic broadcast receiver (system service)
${VELLBLE_DEB_ABOUT}
This package holds the vellbled service, started by systemd with the machine:
it scans, keeps the reference data fresh, reports the units passed, records
drives within a size budget, logs to the journal and offers the results on
the D-Bus interface org.vellble.Receiver1.")
# Each package depends on the packages of the components it uses, at this version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_INTEROP_DEPENDS library)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library interop)
set(CPACK_COMPONENT_TOOLS_DEPENDS library interop)
set(CPACK_COMPONENT_DAEMON_DEPENDS library)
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
# The tool's optional services: BlueZ for the live scan, gpsd for the location.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "bluez, gpsd")
# The service: its postinst creates its user with systemd-sysusers and enables
# its unit with deb-systemd-helper; BlueZ scans for it, gpsd gives it the place.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS
  "systemd | systemd-standalone-sysusers | systemd-sysusers, init-system-helpers (>= 1.54), dbus")
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "bluez, gpsd")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/vellbled/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/vellbled/postinst ${PROJECT_SOURCE_DIR}/packaging/vellbled/prerm
  ${PROJECT_SOURCE_DIR}/packaging/vellbled/postrm)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries and the tool are packaged stripped; their debug information goes
# to a -dbgsym package per package (.ddeb files, /usr/lib/debug/.build-id/).
# CPack's .ddeb files are rebuilt right afterwards (cmake/VellbleDebugPackages.cmake).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/VellbleDebugPackages.cmake)
# The libraries' packages have dpkg run ldconfig by its trigger, as Debian's do.
# (CPack 3.25 also calls ldconfig from their postinst and postrm, which does no
# harm; a package of its own scripts would replace those.)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_INTEROP_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
include(CPack)
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version
   AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  message(STATUS "The Debian packages of this build put the libraries in "
    "/usr/${CMAKE_INSTALL_LIBDIR}, not /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

# Each package's copyright file (the project's, with the chart library the
# drive report has built in) and changelog, in /usr/share/doc/<package>. They
# are installed only for the packages (and `cmake --install --component`). The
# packages are made from vellble's own tree, Debian's native packages, whose
# changelog is changelog.gz (a packaging of someone else's release would name
# it changelog.Debian.gz); a new version needs its entry in packaging/changelog.
set(VELLBLE_COPYRIGHT_EMBEDDED "")
if(VELLBLE_WITH_REPORT)
  file(STRINGS ${VELLBLE_UPLOT_DIR}/LICENSE uplot_holder REGEX "^Copyright ")
  string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" uplot_holder "${uplot_holder}")
  file(STRINGS ${VELLBLE_UPLOT_DIR}/LICENSE uplot_text)
  list(FILTER uplot_text EXCLUDE REGEX "^(The MIT License|Copyright )")
  string(REGEX REPLACE "^;+" "" uplot_text "${uplot_text}")
  string(REPLACE ";;" "\n .\n " uplot_text "${uplot_text}")
  string(REPLACE ";" "\n " uplot_text "${uplot_text}")
  string(CONCAT VELLBLE_COPYRIGHT_EMBEDDED
    "\nFiles: node_modules/uplot/*\n"
    "Copyright: ${uplot_holder}\n"
    "License: Expat\n"
    "Comment: uPlot, the drive report's chart library, built into the tool and libvellble-report.a\n"
    "\nLicense: Expat\n ${uplot_text}\n")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} component_upper)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${component_upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright DESTINATION ${doc_dir}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/VellbleInstallMade.cmake\")
    vellble_install_made(DESTINATION \"${doc_dir}\" GZIP
      FILE \"${PROJECT_SOURCE_DIR}/packaging/changelog\" RENAME changelog
      WHAT \"the Debian changelog\")"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The API reference (cmake/VellbleApiDocs.cmake) goes with the development
# files, in the package only: /usr/share/doc/libvellble-dev/html. Doxygen's
# pages load its own copy of jquery.js, which lintian knows as Doxygen's (it
# sits beside doxygen.css) and does not ask to replace with libjs-jquery.
if(VELLBLE_API_DOCS_DIR)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME})
  install(CODE "if(NOT EXISTS \"${VELLBLE_API_DOCS_DIR}/html/index.html\")
      message(STATUS \"Skipping the API reference (target vellble_api_docs): the build made no ${VELLBLE_API_DOCS_DIR}/html\")
    endif()"
    COMPONENT development EXCLUDE_FROM_ALL)
  install(DIRECTORY ${VELLBLE_API_DOCS_DIR}/html DESTINATION ${doc_dir} OPTIONAL
    COMPONENT development EXCLUDE_FROM_ALL)
endif()

# The man pages and the shell completion are made from the built tool by their
# own target (vellble_docs, part of a whole build): after a build of the tool
# alone the install goes on without them, and says so. The man pages are
# installed compressed.
if(VELLBLE_DOCS_DIR)
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/VellbleInstallMade.cmake\")
    vellble_install_made(DESTINATION \"${CMAKE_INSTALL_MANDIR}/man1\" GZIP
      FROM \"${VELLBLE_DOCS_DIR}/man1\" GLOB \"*.1\" WHAT \"the man pages (target vellble_docs)\")
    vellble_install_made(DESTINATION \"${CMAKE_INSTALL_MANDIR}/man5\" GZIP
      FROM \"${VELLBLE_DOCS_DIR}/man5\" GLOB \"*.5\" WHAT \"the format pages (target vellble_docs)\")
    vellble_install_made(DESTINATION \"${CMAKE_INSTALL_DATADIR}/bash-completion/completions\"
      FILE \"${VELLBLE_DOCS_DIR}/vellble.bash\" RENAME vellble
      WHAT \"the bash completion (target vellble_docs)\")
    vellble_install_made(DESTINATION \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\"
      FILE \"${VELLBLE_DOCS_DIR}/_vellble\" WHAT \"the zsh completion (target vellble_docs)\")"
    COMPONENT tools)
endif()

# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS, see
# cmake/VellbleInstall.cmake). CPack 3.25 writes the md5sums of a -dbgsym
# package (.ddeb) with the staging paths of its files, which dpkg --verify and
# debsums then look for, and gives it no documentation. Each one is rebuilt with
# its md5sums by installed path and, as Debian's own debug packages have it,
# /usr/share/doc/<name>-dbgsym a link to the documentation of the package it
# holds the debug information of (on which it depends at the same version).
list(GET CPACK_PACKAGE_FILES 0 first_package)
get_filename_component(package_dir "${first_package}" DIRECTORY)
file(GLOB ddebs "${package_dir}/*-dbgsym_*.ddeb")
set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-rebuild")
# Compressed as cpack compressed the other packages (CPack's default is gzip;
# dpkg-deb has no lzma, only its successor xz).
set(compression "${CPACK_DEBIAN_COMPRESSION_TYPE}")
if(compression STREQUAL "")
  set(compression gzip)
elseif(compression STREQUAL "lzma")
  set(compression xz)
endif()
foreach(ddeb IN LISTS ddebs)
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${ddeb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --field "${ddeb}" Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" debugged "${package}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${debugged}" "${tree}/usr/share/doc/${package}" SYMBOLIC)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(md5sums "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${file}")
      file(MD5 "${tree}/${file}" md5)
      string(APPEND md5sums "${md5}  ${file}\n")
      file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  execute_process(COMMAND dpkg-deb --root-owner-group -Z${compression} --build "${tree}" "${ddeb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "Rebuilt ${ddeb} with its md5sums and documentation link")
endforeach()
file(REMOVE_RECURSE "${tree}")

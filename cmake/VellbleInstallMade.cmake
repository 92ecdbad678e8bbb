# Included by the install script (install(CODE), see cmake/VellbleInstall.cmake):
# installs files that another target of the build makes (the man pages and the
# shell completion, made from the built tool) when the build made them.
#
#   vellble_install_made(DESTINATION <dir> WHAT <text> [GZIP]
#                        {FROM <dir> GLOB <pattern> | FILE <file> [RENAME <name>]})
#
# <dir> is taken relative to the install prefix, under DESTDIR. A build that
# did not make the files (one of the tool alone, without the target that makes
# its man pages) skips them with a message naming WHAT instead of failing the
# whole install. GZIP installs each file as <name>.gz, compressed as Debian
# wants it (gzip -9n: no name and no time stamp in the header, so that the same
# file always compresses the same).
function(vellble_install_made)
  cmake_parse_arguments(PARSE_ARGV 0 arg "GZIP" "DESTINATION;FROM;GLOB;FILE;RENAME;WHAT" "")
  if(arg_FILE)
    set(sources "")
    if(EXISTS "${arg_FILE}")
      set(sources "${arg_FILE}")
    endif()
    set(looked_for "${arg_FILE}")
  else()
    file(GLOB sources LIST_DIRECTORIES false "${arg_FROM}/${arg_GLOB}")
    set(looked_for "${arg_FROM}/${arg_GLOB}")
  endif()
  if(NOT sources)
    message(STATUS "Skipping ${arg_WHAT}: the build made no ${looked_for}")
    return()
  endif()
  # The install manifest names the files without DESTDIR, as install() does.
  if(IS_ABSOLUTE "${arg_DESTINATION}")
    set(dir "${arg_DESTINATION}")
  else()
    set(dir "${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}")
  endif()
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
  list(SORT sources)
  set(installed "${CMAKE_INSTALL_MANIFEST_FILES}")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME)
    if(arg_RENAME)
      set(name "${arg_RENAME}")
    endif()
    if(arg_GZIP)
      string(APPEND name ".gz")
    endif()
    set(target "$ENV{DESTDIR}${dir}/${name}")
    message(STATUS "Installing: ${target}")
    if(arg_GZIP)
      execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "gzip -9nc ${source} failed: ${failed}")
      endif()
    else()
      file(COPY_FILE "${source}" "${target}")
    endif()
    file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND installed "${dir}/${name}")
  endforeach()
  set(CMAKE_INSTALL_MANIFEST_FILES "${installed}" PARENT_SCOPE)
endfunction()

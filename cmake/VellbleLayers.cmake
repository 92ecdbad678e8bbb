# The library's layers, written once. Everything else is derived from these lists:
# the folders src/<layer>/ and tests/<layer>/ that are added, the libraries made of
# the layers, the link check of each layer and the include rules that
# tests/layering checks on every #include.
#
# Top to bottom: a file may include headers of its own layer and of the layers
# after it in this list, never of one before it. Each layer but tools is an
# object library (vellble_layer_<name>); its link check links it with the layers
# after it alone, so an upward call fails to link as well as to include.
set(VELLBLE_LAYERS
  tools
  report simulator interop testing
  replay receiver present refdata graph decoder ble platform cstruct common)

# Layers that stand apart from the order. For each: the layers it may include
# besides itself, and the layers that may include it.
set(VELLBLE_SIDE_LAYERS request)
set(VELLBLE_LAYER_request_MAY_INCLUDE common)
set(VELLBLE_LAYER_request_USED_BY refdata receiver replay testing simulator report tools)

# The libraries the layers make, each with the layers it holds. libvellble is the
# host's library; the areas above it are libraries of their own that link it, so
# that a host embedding the receiver links none of their dependencies.
set(VELLBLE_LIBRARIES vellble vellble_interop vellble_testing vellble_simulator vellble_report)
set(VELLBLE_LIBRARY_vellble_LAYERS
  replay receiver present refdata graph decoder ble platform cstruct common request)
set(VELLBLE_LIBRARY_vellble_interop_LAYERS interop)
set(VELLBLE_LIBRARY_vellble_testing_LAYERS testing)
set(VELLBLE_LIBRARY_vellble_simulator_LAYERS simulator)
set(VELLBLE_LIBRARY_vellble_report_LAYERS report)

# The host's umbrella header include/vellble/vellble.hpp is checked as a header of
# this layer: it gathers the host API, which ends at the receiver.
set(VELLBLE_UMBRELLA_LAYER receiver)

# Headers directly in include/vellble/ (generated) that every layer may include.
set(VELLBLE_SHARED_HEADERS version.hpp export.hpp config.hpp)

# vellble_layer_check_args(<out-var>)
# The rules above as command-line arguments of tests/layering/check_includes.py.
function(vellble_layer_check_args out_var)
  set(args --layers ${VELLBLE_LAYERS} --umbrella-layer ${VELLBLE_UMBRELLA_LAYER}
           --shared-headers ${VELLBLE_SHARED_HEADERS})
  foreach(side ${VELLBLE_SIDE_LAYERS})
    list(JOIN VELLBLE_LAYER_${side}_MAY_INCLUDE "," may_include)
    list(JOIN VELLBLE_LAYER_${side}_USED_BY "," used_by)
    list(APPEND args --side-layer "${side}:${may_include}:${used_by}")
  endforeach()
  set(${out_var} ${args} PARENT_SCOPE)
endfunction()

# vellble_layers_below(<layer> <out-var>)
# The layers a layer may use: those after it in the order and the side layers
# any of them may use (with what those may use); for a side layer, what it names.
function(vellble_layers_below layer out_var)
  set(below)
  if(layer IN_LIST VELLBLE_SIDE_LAYERS)
    set(below ${VELLBLE_LAYER_${layer}_MAY_INCLUDE})
  else()
    list(FIND VELLBLE_LAYERS ${layer} at)
    if(at LESS 0)
      message(FATAL_ERROR "vellble: ${layer} is not a layer of cmake/VellbleLayers.cmake")
    endif()
    math(EXPR from "${at} + 1")
    list(LENGTH VELLBLE_LAYERS count)
    if(from LESS count)
      list(SUBLIST VELLBLE_LAYERS ${from} -1 below)
    endif()
    # A side layer comes with any layer here that may use it.
    foreach(side ${VELLBLE_SIDE_LAYERS})
      foreach(user ${layer} ${below})
        if(user IN_LIST VELLBLE_LAYER_${side}_USED_BY)
          list(APPEND below ${side} ${VELLBLE_LAYER_${side}_MAY_INCLUDE})
          break()
        endif()
      endforeach()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES below)
  set(${out_var} ${below} PARENT_SCOPE)
endfunction()

# vellble_compile_defaults(<target>)
# What every target of the library's own code is compiled with: the public
# headers from the source and the generated tree, the private sources, C++20,
# the project's warnings, only exported symbols visible.
function(vellble_compile_defaults target)
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${VELLBLE_GENERATED_INCLUDE}>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # The public headers are C++20: programs that link the library get it too.
  target_compile_features(${target} PUBLIC cxx_std_20)
  # The library's own calls to its exported functions are bound inside it, so
  # they can be inlined (clang does this by default; nothing interposes them).
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-semantic-interposition>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:vellble_warnings>)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  if(NOT VELLBLE_BUILD_SHARED)
    target_compile_definitions(${target} PUBLIC VELLBLE_STATIC_DEFINE)
  endif()
endfunction()

# vellble_layer(<layer> SOURCES <files...> [LINK <libraries...>] [DEFINITIONS <defs...>])
# Called once in src/<layer>/CMakeLists.txt: the layer's code as the object
# library vellble_layer_<layer>, compiled with `LINK`'s usage requirements; the
# libraries and link checks made of the layer link `LINK` too.
function(vellble_layer layer)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;DEFINITIONS" ${ARGN})
  if(NOT (layer IN_LIST VELLBLE_LAYERS OR layer IN_LIST VELLBLE_SIDE_LAYERS))
    message(FATAL_ERROR "vellble: ${layer} is not a layer of cmake/VellbleLayers.cmake")
  endif()
  set(objects vellble_layer_${layer})
  add_library(${objects} OBJECT ${ARG_SOURCES})
  vellble_compile_defaults(${objects})
  # Compiled as part of a library that exports its symbols.
  if(VELLBLE_BUILD_SHARED)
    target_compile_definitions(${objects} PRIVATE vellble_EXPORTS)
  endif()
  target_compile_definitions(${objects} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${objects} PUBLIC nlohmann_json::nlohmann_json PRIVATE ${ARG_LINK})
  set_property(GLOBAL PROPERTY VELLBLE_LAYER_${layer}_LINK ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY VELLBLE_BUILT_LAYERS ${layer})
endfunction()

# vellble_link_layers(<target> <layers...>)
# Puts the layers' objects into `target` and links what they need.
function(vellble_link_layers target)
  foreach(layer ${ARGN})
    if(NOT TARGET vellble_layer_${layer})
      continue()
    endif()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:vellble_layer_${layer}>)
    get_property(links GLOBAL PROPERTY VELLBLE_LAYER_${layer}_LINK)
    target_link_libraries(${target} PRIVATE ${links})
  endforeach()
endfunction()

# vellble_link_check(<name> <layer> [SOURCES <files...>] [EXCLUDE_FROM_ALL])
# A shared library of `layer`, the layers below it and `SOURCES` (compiled as
# code of `layer`), linked with no symbol left undefined: it links only when
# nothing calls upwards.
function(vellble_link_check name layer)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "" "SOURCES" ${ARGN})
  vellble_layers_below(${layer} below)
  add_library(${name} SHARED ${ARG_SOURCES})
  vellble_compile_defaults(${name})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  vellble_link_layers(${name} ${layer} ${below})
  # Nothing of it is kept: the debug information is not written out.
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--strip-debug)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/layering)
  if(ARG_EXCLUDE_FROM_ALL)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# vellble_link_checks()
# One link check per layer built. Sanitizer builds leave their runtime's symbols
# to the program, so there the checks are not made.
function(vellble_link_checks)
  if(VELLBLE_SANITIZE OR VELLBLE_TSAN)
    return()
  endif()
  get_property(layers GLOBAL PROPERTY VELLBLE_BUILT_LAYERS)
  foreach(layer ${layers})
    vellble_link_check(vellble_link_check_${layer} ${layer})
  endforeach()
endfunction()

# vellble_add_library(<target> <SHARED|STATIC> EXPORT_NAME <name> [OUTPUT_NAME <file name>]
#                     LAYERS <layers...> [LINK <public libraries...>])
# A library of the project made of the objects of `LAYERS`, known to hosts as
# vellble::<name>. A shared one leaves no symbol undefined.
function(vellble_add_library target type)
  cmake_parse_arguments(ARG "" "EXPORT_NAME;OUTPUT_NAME" "LAYERS;LINK" ${ARGN})
  add_library(${target} ${type})
  add_library(vellble::${ARG_EXPORT_NAME} ALIAS ${target})
  vellble_compile_defaults(${target})
  vellble_link_layers(${target} ${ARG_LAYERS})
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json ${ARG_LINK})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  if(type STREQUAL "SHARED")
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    if(NOT (VELLBLE_SANITIZE OR VELLBLE_TSAN))
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
endfunction()

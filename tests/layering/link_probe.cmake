# Builds the two layering probes: the downward call must link, the upward call
# must fail to link, naming the receiver's function it calls.
#   cmake -DBUILD_DIR=<build tree> -P link_probe.cmake
function(build target result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

build(layering_probe_downward result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "code of the decoder calling downwards did not link:\n${output}")
endif()

build(layering_probe_upward result output)
if(result EQUAL 0)
  message(FATAL_ERROR "code of the decoder calling the receiver linked")
endif()
if(NOT output MATCHES "(undefined reference to|undefined symbol:) .?vellble::VellBLE::Receiver::default_\\(\\)")
  message(FATAL_ERROR "the upward call failed, but not as an undefined receiver function:\n${output}")
endif()
message(STATUS "an upward call fails to link:\n${output}")

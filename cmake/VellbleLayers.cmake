# The library's layers, written once. Each folder of src/ and include/vellble/ is a
# layer; a file may include headers of its own layer and of the layers after it in
# this list, never of one before it. tests/layering checks every #include of the
# tree against these rules.
set(VELLBLE_LAYERS tools drive testing receiver present refdata graph decoder ble platform cstruct common)

# Layers that stand apart from the order. For each: the layers it may include
# besides itself, and the layers that may include it.
set(VELLBLE_SIDE_LAYERS request)
set(VELLBLE_LAYER_request_MAY_INCLUDE common)
set(VELLBLE_LAYER_request_USED_BY refdata receiver drive testing tools)

# The host's umbrella header include/vellble/vellble.hpp is checked as a header of
# this layer: it gathers the host API, which ends at the receiver.
set(VELLBLE_UMBRELLA_LAYER receiver)

# Headers directly in include/vellble/ that every layer may include.
set(VELLBLE_SHARED_HEADERS version.hpp export.hpp)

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

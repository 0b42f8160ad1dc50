# Signal marshallers of the backend, generated from src/engine/kp-marshal.list.
find_program(GLIB_GENMARSHAL glib-genmarshal REQUIRED)
set(_list ${CMAKE_SOURCE_DIR}/src/engine/kp-marshal.list)
set(_out ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${_out})
add_custom_command(
  OUTPUT ${_out}/kp-marshal.h ${_out}/kp-marshal.c
  COMMAND ${GLIB_GENMARSHAL} --prefix=kp_marshal --header --output=${_out}/kp-marshal.h ${_list}
  COMMAND ${GLIB_GENMARSHAL} --prefix=kp_marshal --body --prototypes
          --include-header=kp-marshal.h --output=${_out}/kp-marshal.c ${_list}
  DEPENDS ${_list}
  COMMENT "Generating the signal marshallers")
set(KP_GENERATED_kp-marshal ${_out}/kp-marshal.c ${_out}/kp-marshal.h)

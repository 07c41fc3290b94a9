# Compiles a one-line file that includes HEADER with the include paths of a layer's library and
# checks the outcome: EXPECT=refused when the layer must not see that header (an include against
# the direction of the layers), EXPECT=seen when it must.
#
#   cmake -DCOMPILER=… -DSTD_FLAG=… -DINCLUDES=<;-list> -DHEADER=… -DEXPECT=refused|seen
#         -DWORK_DIR=… -P layer_probe.cmake
string(MAKE_C_IDENTIFIER "${HEADER}" probe_name)
file(MAKE_DIRECTORY ${WORK_DIR})
set(probe ${WORK_DIR}/${probe_name}.cpp)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
set(include_flags "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
execute_process(COMMAND ${COMPILER} ${STD_FLAG} -fsyntax-only ${include_flags} ${probe}
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(EXPECT STREQUAL "refused")
  if(result EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" is reachable from a layer below it")
  endif()
  string(FIND "${errors}" "${HEADER}: No such file or directory" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "\"${HEADER}\" failed for another reason:\n${errors}")
  endif()
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "\"${HEADER}\" should be reachable:\n${errors}")
endif()

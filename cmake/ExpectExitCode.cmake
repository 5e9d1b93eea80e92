# Runs a program and fails unless it ends with the expected exit code.
#   cmake [-DEMULATOR=<runner>] -DPROGRAM=<exe> -DARGS="<a b c>" -DEXPECT=<code> -P ExpectExitCode.cmake
separate_arguments(args NATIVE_COMMAND "${ARGS}")
set(cmd ${PROGRAM} ${args})
if(EMULATOR)
  set(cmd ${EMULATOR} ${cmd})
endif()
execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "exit code ${rc}\nstdout: ${out}\nstderr: ${err}")
# Through Wine only the low 8 bits of a Windows exit code reach the caller.
set(want ${EXPECT})
if(EMULATOR)
  math(EXPR want "${EXPECT} % 256")
endif()
if(NOT rc STREQUAL "${want}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit code ${rc}, expected ${want}")
endif()

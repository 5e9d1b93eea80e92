# Runs a program and fails unless it ends with the expected exit code.
#   cmake [-DEMULATOR=<runner>] -DPROGRAM=<exe> -DARGS="<a b c>" -DEXPECT=<code> -P ExpectExitCode.cmake
separate_arguments(args NATIVE_COMMAND "${ARGS}")
set(cmd ${PROGRAM} ${args})
if(EMULATOR)
  set(cmd ${EMULATOR} ${cmd})
endif()
execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "exit code ${rc}\nstdout: ${out}\nstderr: ${err}")
# Through Wine, and on Linux, only the low 8 bits of the exit code reach the
# caller; on Windows the whole code does.
math(EXPR low "${EXPECT} % 256")
if(NOT rc STREQUAL "${EXPECT}" AND NOT rc STREQUAL "${low}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit code ${rc}, expected ${EXPECT} (${low} in 8 bits)")
endif()

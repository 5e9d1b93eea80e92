# Runs a program and fails unless it ends with the expected exit code and,
# with -DOUTPUT, prints exactly that one line (ended by LF or CRLF).
#   cmake [-DEMULATOR=<runner>] -DPROGRAM=<exe> -DARGS="<a b c>" -DEXPECT=<code>
#         [-DOUTPUT=<line>] -P ExpectExitCode.cmake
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
if(DEFINED OUTPUT AND NOT out STREQUAL "${OUTPUT}\n" AND NOT out STREQUAL "${OUTPUT}\r\n")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: printed \"${out}\", expected the line \"${OUTPUT}\"")
endif()

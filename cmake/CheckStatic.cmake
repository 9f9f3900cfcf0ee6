# Script mode: fails unless EXE is a statically linked executable.
execute_process(COMMAND ${FILE_PROGRAM} -b ${EXE}
  OUTPUT_VARIABLE description
  RESULT_VARIABLE result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "file ${EXE} failed: ${result}")
endif()
if(NOT description MATCHES "statically linked" OR description MATCHES "dynamic")
  message(FATAL_ERROR "${EXE} is not statically linked: ${description}")
endif()

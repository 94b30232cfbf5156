# Runs PROGRAM on DATA (then ARGS, when given) and fails unless its output
# equals the file EXPECTED.
execute_process(COMMAND ${PROGRAM} ${DATA} ${ARGS} OUTPUT_VARIABLE got RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
file(READ ${EXPECTED} want)
if(NOT got STREQUAL want)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/golden-got.txt "${got}")
  message(FATAL_ERROR "the fit differs from ${EXPECTED}; the new output is in "
                      "${CMAKE_CURRENT_BINARY_DIR}/golden-got.txt (regenerate the file only "
                      "when the models library's arithmetic was meant to change)")
endif()

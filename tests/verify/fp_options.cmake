# The floating-point flags chosen for each kind of compiler, and the refusal
# of a compiler whose model the build cannot pin (cmake/OrvanetFloatingPoint.cmake).
# Run as: cmake -P fp_options.cmake
# Each case runs the module's function in a cmake process of its own, since
# a refusal ends the process that meets it.
cmake_minimum_required(VERSION 3.16)
if(DEFINED ORVANET_FP_ID)
  include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvanetFloatingPoint.cmake)
  orvanet_fp_options("${ORVANET_FP_ID}" "${ORVANET_FP_PROCESSOR}" "${ORVANET_FP_POINTER}" flags)
  list(JOIN flags " " flags)
  message(STATUS "flags: ${flags}")
  return()
endif()

# id | processor | pointer size | expected: the flags, or "refused"
set(cases
  "GNU|x86_64|8|-ffp-contract=off -fno-fast-math"
  "Clang|aarch64|8|-ffp-contract=off -fno-fast-math"
  "AppleClang|arm64|8|-ffp-contract=off -fno-fast-math"
  "IntelLLVM|x86_64|8|-fp-model=precise -ffp-contract=off -fno-fast-math"
  "GNU|i686|4|-ffp-contract=off -fno-fast-math -msse2 -mfpmath=sse"
  "IntelLLVM|x86_64|4|-fp-model=precise -ffp-contract=off -fno-fast-math -msse2 -mfpmath=sse"
  "MSVC|AMD64|8|refused"
  "Intel|x86_64|8|refused"
  "NVHPC|x86_64|8|refused"
  "|x86_64|8|refused")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 id)
  list(GET f 1 processor)
  list(GET f 2 pointer)
  list(GET f 3 want)
  execute_process(COMMAND ${CMAKE_COMMAND} -DORVANET_FP_ID=${id} -DORVANET_FP_PROCESSOR=${processor}
                          -DORVANET_FP_POINTER=${pointer} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(want STREQUAL "refused")
    if(status EQUAL 0 OR NOT err MATCHES "the compiler '${id}' is not supported: this build cannot pin its floating-point model")
      message(SEND_ERROR "compiler '${id}': expected a refusal, got status ${status}: ${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT status EQUAL 0 OR NOT out MATCHES "flags: ([^\n]*)" OR NOT CMAKE_MATCH_1 STREQUAL "${want}")
    message(SEND_ERROR "compiler '${id}' on ${processor}/${pointer}: expected '${want}', got status ${status}: ${out}${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
list(LENGTH cases count)
if(failures EQUAL 0)
  message(STATUS "floating-point flags: ${count} cases as expected")
endif()

# Verification: threads, the contract's edges on inaccessible pages and a
# matrix of 2^31 elements (these three need GoogleTest), checks on the built
# library and its header, and the floating-point flags of the build.

if(ORVANET_HAVE_GTEST)
  add_executable(orvanet_verify_tests
    verify/threads_test.cpp
    verify/edges_test.cpp)
  target_link_libraries(orvanet_verify_tests PRIVATE orvanet_testsupport GTest::gtest_main)
  find_package(Threads REQUIRED)
  target_link_libraries(orvanet_verify_tests PRIVATE Threads::Threads)
  gtest_discover_tests(orvanet_verify_tests)
endif()

# Marshalling of a matrix of more than 2^31 elements, on address space made
# of one small block mapped many times (some 16 GiB of it, 40 MB of memory).
# Label "large": it moves 2^31 elements each way, a few seconds at full
# speed, so the stages that run programs under valgrind or AddressSanitizer
# leave it out.
if(ORVANET_HAVE_GTEST)
  add_executable(orvanet_large_matrix_tests verify/large_matrix_test.cpp)
  target_link_libraries(orvanet_large_matrix_tests PRIVATE orvanet_testsupport GTest::gtest_main)
  gtest_discover_tests(orvanet_large_matrix_tests PROPERTIES LABELS large)
endif()

# Checks on the binary. They look at the library exactly as built, so a
# sanitizer build (whose runtime adds constructors) leaves them out with
# `ctest -LE binary`.
add_library(orvanet_verify_empty SHARED verify/empty.cpp)
target_link_libraries(orvanet_verify_empty PRIVATE orvanet_fp)
set_target_properties(orvanet_verify_empty PROPERTIES LINKER_LANGUAGE CXX CXX_VISIBILITY_PRESET hidden)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_link_options(orvanet_verify_empty PRIVATE -Wl,--as-needed -Wl,-z,defs)
endif()

set(orvanet_checks ${CMAKE_CURRENT_SOURCE_DIR}/verify/binary_checks.sh)
add_test(NAME binary.exports COMMAND bash ${orvanet_checks} exports $<TARGET_FILE:orvanet>)
add_test(NAME binary.no_initialiser
  COMMAND bash ${orvanet_checks} init $<TARGET_FILE:orvanet> $<TARGET_FILE:orvanet_verify_empty>)
add_test(NAME binary.no_fma COMMAND bash ${orvanet_checks} no-fma $<TARGET_FILE:orvanet>)
set_tests_properties(binary.no_fma PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")

# The header alone, as C99 and as C++11, warnings as errors.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(orvanet_strict -Wall -Wextra -Werror -pedantic -fsyntax-only -I${PROJECT_SOURCE_DIR}/include)
  add_test(NAME binary.header_c99
    COMMAND ${CMAKE_C_COMPILER} -std=c99 ${orvanet_strict} ${CMAKE_CURRENT_SOURCE_DIR}/verify/header_c99.c)
  add_test(NAME binary.header_cxx11
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++11 ${orvanet_strict} ${CMAKE_CURRENT_SOURCE_DIR}/verify/header_cxx11.cpp)
endif()
set_tests_properties(binary.exports binary.no_initialiser binary.no_fma PROPERTIES LABELS binary)
if(TEST binary.header_c99)
  set_tests_properties(binary.header_c99 binary.header_cxx11 PROPERTIES LABELS binary)
endif()

# The floating-point flags of each kind of compiler, and the refusal of any
# other (cmake/OrvanetFloatingPoint.cmake).
add_test(NAME build.fp_options COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_SOURCE_DIR}/verify/fp_options.cmake)

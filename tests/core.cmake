# Core tests: the fourteen functions against the scalar reference on every
# compiled path, the worked examples, the edge cases, agreement with brute
# force enumeration, the floating-point environment, and (in a program of
# its own) the heap.
add_executable(orvanet_core_tests
  core/brute_force_test.cpp
  core/edge_cases_test.cpp
  core/fp_environment_test.cpp
  core/reference_test.cpp
  core/worked_examples_test.cpp)
target_link_libraries(orvanet_core_tests PRIVATE orvanet_testsupport GTest::gtest_main)
gtest_discover_tests(orvanet_core_tests)

# The heap: a program of its own, linked with the library's objects and with
# the allocator's entry points wrapped, so that it can count, track and fail
# the blocks the library asks for. Needs a GNU-compatible ELF linker.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(orvanet_core_heap_tests core/heap_test.cpp)
  target_link_libraries(orvanet_core_heap_tests PRIVATE orvanet_testsupport GTest::gtest_main)
  target_link_options(orvanet_core_heap_tests PRIVATE
    -Wl,--wrap=malloc -Wl,--wrap=free -Wl,--wrap=calloc -Wl,--wrap=realloc
    -Wl,--wrap=aligned_alloc -Wl,--wrap=posix_memalign)
  gtest_discover_tests(orvanet_core_heap_tests)
endif()

# Core tests: the fourteen functions against the scalar reference on every
# compiled path, the worked examples, the edge cases, agreement with brute
# force enumeration, and (in a program of its own) the heap.
add_executable(orvanet_core_tests
  core/brute_force_test.cpp
  core/edge_cases_test.cpp
  core/reference_test.cpp
  core/worked_examples_test.cpp)
target_link_libraries(orvanet_core_tests PRIVATE orvanet_testsupport GTest::gtest_main)
gtest_discover_tests(orvanet_core_tests)

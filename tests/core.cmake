# Core tests: the fourteen functions against the reference and the worked
# examples, on every compiled path.
add_executable(orvanet_core_tests
  core/worked_examples_test.cpp)
target_link_libraries(orvanet_core_tests PRIVATE orvanet_testsupport GTest::gtest_main)
gtest_discover_tests(orvanet_core_tests)

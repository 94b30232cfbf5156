# Kernel tests: the instruction-set paths at numbers of states where their
# blocking changes, against the scalar reference.
add_executable(orvanet_kernel_tests kernels/large_states_test.cpp)
target_link_libraries(orvanet_kernel_tests PRIVATE orvanet_testsupport GTest::gtest_main)
gtest_discover_tests(orvanet_kernel_tests)

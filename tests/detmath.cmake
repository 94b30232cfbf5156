# The models library's own maths and generator, tested on its objects
# (their symbols are hidden in the shared library).
add_executable(orvanet_detmath_tests models/detmath_test.cpp models/random_test.cpp models/special_test.cpp)
target_include_directories(orvanet_detmath_tests PRIVATE ${PROJECT_SOURCE_DIR}/models
  ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(orvanet_detmath_tests PRIVATE orvanet_models_objects orvanet GTest::gtest_main orvanet_fp)
gtest_discover_tests(orvanet_detmath_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS models)

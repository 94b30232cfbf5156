# The orvanet command, run as a user runs it: a table of inputs and command
# lines with their exit status and message; what it guarantees about its
# output files (closed streams, outputs that are the input, permission bits,
# killed runs, syncing); its plot, read back with xmllint (bands, ticks);
# and its results against the models library called
# directly (same bits), its tables and its plot; the same bytes for every
# --threads; the standard errors of --standard-errors against the library's;
# --family ar against the library's autoregression. They are GoogleTest
# programs. Besides, a script checks that the command's fit of the Nile
# flows with gaps is the golden gap fit of the
# models library, bit for bit (golden.cli_gaps).
if(TARGET orvanet_cli)
  add_test(NAME golden.cli_gaps
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/golden_gaps.sh $<TARGET_FILE:orvanet_cli>
      ${PROJECT_SOURCE_DIR}/examples/data/nile.tsv
      ${PROJECT_SOURCE_DIR}/tests/golden/nile_gaussian_k2_seed1_gaps.txt
      ${PROJECT_SOURCE_DIR}/tests/golden/cli_matches.sh)
  set_tests_properties(golden.cli_gaps PROPERTIES LABELS models)
endif()

if(NOT ORVANET_HAVE_GTEST)
  return()
endif()
add_executable(orvanet_cli_tests
  cli/command.cpp
  cli/cases_test.cpp
  cli/covariance_test.cpp
  cli/files_test.cpp
  cli/plot_test.cpp
  cli/results_test.cpp
  cli/standard_errors_test.cpp
  cli/threads_test.cpp
  cli/families_test.cpp
  cli/regression_test.cpp
  cli/autoregression_test.cpp)
target_link_libraries(orvanet_cli_tests PRIVATE orvanet_models orvanet_fp GTest::gtest_main)
target_compile_definitions(orvanet_cli_tests PRIVATE
  ORVANET_COMMAND="$<TARGET_FILE:orvanet_cli>"
  ORVANET_VERSION="${PROJECT_VERSION}"
  ORVANET_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples/data"
  ORVANET_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/golden")
if(TARGET orvanet-demo)
  target_compile_definitions(orvanet_cli_tests PRIVATE ORVANET_DEMO_PROGRAM="$<TARGET_FILE:orvanet-demo>")
endif()
add_dependencies(orvanet_cli_tests orvanet_cli)
gtest_discover_tests(orvanet_cli_tests)


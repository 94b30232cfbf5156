# The golden Nile fit: the C program that writes it must reproduce the
# committed file exactly. The Python and R tests and the command's tests
# compare with the same file, so all four give the same bits. Likewise the
# autoregression's golden fit (below).
add_executable(orvanet_nile_golden golden/nile_golden.c)
target_link_libraries(orvanet_nile_golden PRIVATE orvanet_models orvanet_fp)
add_test(NAME golden.nile
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvanet_nile_golden>
    -DDATA=${PROJECT_SOURCE_DIR}/examples/data/nile.tsv
    -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/golden/nile_gaussian_k2_seed1.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/golden/compare.cmake)
set_tests_properties(golden.nile PROPERTIES LABELS models)
# The same fit with gaps (the positions that nile_golden.c names).
add_test(NAME golden.nile_gaps
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvanet_nile_golden>
    -DDATA=${PROJECT_SOURCE_DIR}/examples/data/nile.tsv -DARGS=gaps
    -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/golden/nile_gaussian_k2_seed1_gaps.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/golden/compare.cmake)
set_tests_properties(golden.nile_gaps PROPERTIES LABELS models)

# The negative binomial fit of tests/golden/counts.tsv.
add_executable(orvanet_negbin_golden golden/negbin_golden.c)
target_link_libraries(orvanet_negbin_golden PRIVATE orvanet_models orvanet_fp)
add_test(NAME golden.negbin
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvanet_negbin_golden>
    -DDATA=${CMAKE_CURRENT_SOURCE_DIR}/golden/counts.tsv
    -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/golden/counts_negbin_k2_seed1.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/golden/compare.cmake)
set_tests_properties(golden.negbin PROPERTIES LABELS models)

if(TARGET orvanet_cli)
  add_test(NAME golden.cli
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/golden/cli_matches.sh $<TARGET_FILE:orvanet_cli>
      ${PROJECT_SOURCE_DIR}/examples/data/nile.tsv ${CMAKE_CURRENT_SOURCE_DIR}/golden/nile_gaussian_k2_seed1.txt)
  set_tests_properties(golden.cli PROPERTIES LABELS models)
  add_test(NAME golden.cli_negbin
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/golden/cli_matches.sh $<TARGET_FILE:orvanet_cli>
      ${CMAKE_CURRENT_SOURCE_DIR}/golden/counts.tsv ${CMAKE_CURRENT_SOURCE_DIR}/golden/counts_negbin_k2_seed1.txt negbin)
  set_tests_properties(golden.cli_negbin PROPERTIES LABELS models)
endif()

# The golden Markov-switching regression with covariate-driven transitions
# (the Python, R and command tests compare with the same file).
add_executable(orvanet_regression_golden golden/regression_golden.c)
target_link_libraries(orvanet_regression_golden PRIVATE orvanet_models orvanet_fp)
add_test(NAME golden.regression
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvanet_regression_golden>
    -DDATA=${PROJECT_SOURCE_DIR}/examples/data/nile.tsv
    -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/golden/nile_regression_tvtp.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/golden/compare.cmake)
set_tests_properties(golden.regression PROPERTIES LABELS models)
# The golden fit of the Markov-switching autoregression (Hamilton's model of
# examples/data/rgnp.tsv), which the command's, the Python and the R tests
# compare with too.
add_executable(orvanet_rgnp_ar_golden golden/rgnp_ar_golden.c)
target_link_libraries(orvanet_rgnp_ar_golden PRIVATE orvanet_models orvanet_fp m)
add_test(NAME golden.rgnp_ar
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvanet_rgnp_ar_golden>
    -DDATA=${PROJECT_SOURCE_DIR}/examples/data/rgnp.tsv
    -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/golden/rgnp_ar4_seed0.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/golden/compare.cmake)
set_tests_properties(golden.rgnp_ar PROPERTIES LABELS models)

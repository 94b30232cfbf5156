# Tests of the models library (liborvanet_models): smoothing on row-major
# arrays against the orvanet entry points, Viterbi against enumeration and a
# plain implementation, the families, the E-step against exact posteriors,
# the M-step, Baum-Welch whole and in pieces, sampling, the progress
# callback, the many-sequence calls on threads, missing observations, the
# chain's options (stationary start, priors, fixed and given groups), the
# emission priors, the negative binomial, gamma and Bernoulli families, regression emissions and
# covariate-driven transitions, the Markov-switching autoregression. They
# link the shared libraries as a host does.
find_package(Threads REQUIRED)
add_executable(orvanet_models_tests
  models/smooth_test.cpp
  models/viterbi_test.cpp
  models/families_test.cpp
  models/family_gaussian_cov_test.cpp
  models/estep_test.cpp
  models/mstep_test.cpp
  models/fit_test.cpp
  models/sample_test.cpp
  models/monitor_test.cpp
  models/threads_test.cpp
  models/gaps_test.cpp
  models/chain_test.cpp
  models/emission_prior_test.cpp
  models/more_families_test.cpp
  models/regression_test.cpp
  models/autoregression_test.cpp)
# orvanet_reference brings the shared test helpers (bits.h).
target_link_libraries(orvanet_models_tests PRIVATE orvanet_models orvanet_reference orvanet_fp
  Threads::Threads GTest::gtest_main)
gtest_discover_tests(orvanet_models_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS models)

# The decoding, smoothing and E-step cases again with AVX2 masked from the
# CPU features glibc reports (its own tunable), so that the baseline builds
# chosen through glibc (Viterbi's sweep, the orvanet kernels) run here too.
# Where the tunable is unknown this repeats the run above.
add_test(NAME models.baseline_isa COMMAND orvanet_models_tests --gtest_filter=*Viterbi*:*Smooth*:*Estep*:Monitor*)
set_tests_properties(models.baseline_isa PROPERTIES ENVIRONMENT "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2"
  LABELS models)

# A family of one's own: its user Poisson takes the library's own log and
# log-factorial, as a host after the built-in's bits would, so this program
# links the library's objects (their symbols are hidden in the shared library).
add_executable(orvanet_user_family_tests models/user_family_test.cpp)
target_include_directories(orvanet_user_family_tests PRIVATE ${PROJECT_SOURCE_DIR}/models
  ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(orvanet_user_family_tests PRIVATE orvanet_models_objects orvanet orvanet_fp
  GTest::gtest_main)
gtest_discover_tests(orvanet_user_family_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS models)
# The observed information and covariance machinery, on the library's
# objects (its internal calls are hidden in the shared library), and the
# standard errors of fitted models.
add_executable(orvanet_information_tests models/information_test.cpp)
target_include_directories(orvanet_information_tests PRIVATE ${PROJECT_SOURCE_DIR}/models
  ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(orvanet_information_tests PRIVATE orvanet_models_objects orvanet orvanet_fp
  GTest::gtest_main)
gtest_discover_tests(orvanet_information_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS models)

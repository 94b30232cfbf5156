# Tests of the models library (liborvanet_models): smoothing on row-major
# arrays against the orvanet entry points, Viterbi against enumeration and a
# plain implementation, the families, the E-step against exact posteriors,
# the M-step, Baum-Welch whole and in pieces, sampling, the progress
# callback, the many-sequence calls on threads, missing observations. They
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
  models/gaps_test.cpp)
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

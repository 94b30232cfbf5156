# Which instruction-set paths this build compiles, decided once, here.
#
# Contents: ORVANET_HAVE_AVX2 (0 or 1), orvanet_add_isa_sources().
#
# The AVX2 path needs two things, and both are tried at configure time:
#   1. src/isa_x86.c, the library's own question to the C library, compiles
#      and links on its own (x86-64, and a C library with
#      CPU_FEATURE_ACTIVE: glibc 2.33 or later);
#   2. the C++ compiler builds AVX2 code with -mavx2 -mno-fma.
# If either fails, the build has the portable path only and says why; it
# never fails for want of AVX2. The sources see the answer as the definition
# ORVANET_HAVE_AVX2 and test nothing themselves.
include(CheckCXXSourceCompiles)

if(NOT DEFINED ORVANET_HAVE_AVX2)
  set(orvanet_avx2_reason "")
  try_compile(orvanet_avx2_query ${CMAKE_BINARY_DIR}/orvanet-isa-probe
    SOURCES ${PROJECT_SOURCE_DIR}/src/isa_x86.c
    COMPILE_DEFINITIONS -DORVANET_PROBE
    OUTPUT_VARIABLE orvanet_avx2_query_log)
  if(NOT orvanet_avx2_query)
    set(orvanet_avx2_reason "src/isa_x86.c does not build here (not x86-64, or no CPU_FEATURE_ACTIVE in the C library)")
  else()
    set(CMAKE_REQUIRED_FLAGS "-mavx2 -mno-fma")
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles([=[
#include <immintrin.h>
int main() {
  volatile double x = 1.0;
  __m256d v = _mm256_add_pd(_mm256_set1_pd(x), _mm256_permute4x64_pd(_mm256_set1_pd(x), 0x55));
  return _mm256_cvtsd_f64(v) == 2.0 ? 0 : 1;
}]=] orvanet_avx2_compiler)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_QUIET)
    if(NOT orvanet_avx2_compiler)
      set(orvanet_avx2_reason "the C++ compiler does not build AVX2 code with -mavx2 -mno-fma")
    endif()
  endif()
  if(orvanet_avx2_reason STREQUAL "")
    set(ORVANET_HAVE_AVX2 1 CACHE INTERNAL "The AVX2 kernels are compiled")
    message(STATUS "Orvanet: AVX2 and portable paths (AVX2 chosen on each call when the CPU has it)")
  else()
    set(ORVANET_HAVE_AVX2 0 CACHE INTERNAL "The AVX2 kernels are compiled")
    message(STATUS "Orvanet: portable path only: ${orvanet_avx2_reason}")
  endif()
endif()

# Adds the sources of the compiled paths to `target` and tells every source
# of it (and whoever links it) which paths exist.
function(orvanet_add_isa_sources target)
  target_compile_definitions(${target} PUBLIC ORVANET_HAVE_AVX2=${ORVANET_HAVE_AVX2})
  if(ORVANET_HAVE_AVX2)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/isa_x86.c ${PROJECT_SOURCE_DIR}/src/kernels_avx2.cpp)
    # The AVX2 kernels alone are compiled with -mavx2, and never with -mfma;
    # each call chooses them only when the CPU has AVX2.
    set_source_files_properties(${PROJECT_SOURCE_DIR}/src/kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mno-fma")
  endif()
endfunction()

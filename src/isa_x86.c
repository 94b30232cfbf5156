/* isa_x86.c - whether this CPU, and its operating system, run the AVX2
 * kernels.
 *
 * Contents: orvanet_avx2_active.
 *
 * The answer comes from glibc's CPU_FEATURE_ACTIVE(AVX2)
 * (<sys/platform/x86.h>, glibc 2.33 and later), which reads the feature
 * table that the dynamic loader filled in at start-up: no cpuid, no state of
 * our own. The header is written for C, so the question is asked from C.
 *
 * This file is also the build's test for the AVX2 path: at configure time it
 * is compiled and linked on its own, with ORVANET_PROBE (which adds a main).
 * Only where that succeeds (x86-64 with a C library that has the macro) are
 * this file and the AVX2 kernels compiled into the library, with
 * ORVANET_HAVE_AVX2=1; elsewhere the portable path alone is built.
 */
#if !defined(__x86_64__)
#error "the AVX2 kernels are built for x86-64 only"
#endif

#include <sys/platform/x86.h>

#if defined(__GNUC__)
__attribute__((visibility("hidden")))
#endif
int orvanet_avx2_active(void) {
  return CPU_FEATURE_ACTIVE(AVX2) ? 1 : 0;
}

#ifdef ORVANET_PROBE
int main(void) { return orvanet_avx2_active() >= 0 ? 0 : 1; }
#endif

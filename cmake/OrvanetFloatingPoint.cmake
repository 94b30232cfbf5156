# Floating-point flags shared by the library and by every reference that its
# results are compared with. Each product, sum and quotient must be rounded
# to double on its own: no contraction into fused multiply-add (GCC contracts
# by default on aarch64, for instance), no excess precision (x87 on x86-32),
# and nothing that licenses reassociation.
add_library(orvanet_fp INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(orvanet_fp INTERFACE -ffp-contract=off -fno-fast-math)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR
     (CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND CMAKE_SIZEOF_VOID_P EQUAL 4))
    target_compile_options(orvanet_fp INTERFACE -msse2 -mfpmath=sse)
  endif()
endif()

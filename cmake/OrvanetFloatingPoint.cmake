# Floating-point flags shared by the library and by every reference that its
# results are compared with. Each product, sum and quotient must be rounded
# to double on its own: no contraction into fused multiply-add (GCC contracts
# by default on aarch64, for instance), no excess precision (x87 on x86-32),
# and nothing that licenses reassociation.
#
# Contents: orvanet_fp_options() (the flags of one compiler), the interface
# target orvanet_fp.
#
# Only compilers whose floating-point model these flags are known to pin are
# accepted; any other stops the configuration, rather than build a library
# that gives other bits. A compiler is added here once it is known which of
# its flags turn off contraction, reassociation and fast-math defaults.

# The flags that pin the floating-point model of compiler `id` for
# processor `processor` with pointers of `pointer_size` bytes, in `out`; a
# fatal error for a compiler that is not known.
function(orvanet_fp_options id processor pointer_size out)
  if(id MATCHES "^(GNU|Clang|AppleClang)$")
    set(flags -ffp-contract=off -fno-fast-math)
  elseif(id STREQUAL "IntelLLVM")
    # icx defaults to -fp-model=fast, which allows reassociation and
    # contraction alike.
    set(flags -fp-model=precise -ffp-contract=off -fno-fast-math)
  else()
    message(FATAL_ERROR
      "Orvanet: the compiler '${id}' is not supported: this build cannot pin its floating-point "
      "model, and a library built without that would not give the same bits. Supported: GNU, "
      "Clang, AppleClang, IntelLLVM (configure with, e.g., -DCMAKE_C_COMPILER=gcc "
      "-DCMAKE_CXX_COMPILER=g++). To add a compiler, give in cmake/OrvanetFloatingPoint.cmake "
      "the flags that turn off its contraction into fused multiply-add, its reassociation and "
      "any fast-math default.")
  endif()
  # x86-32: SSE2 arithmetic, not the x87's 80-bit registers.
  if(processor MATCHES "^(i[3-6]86|x86)$" OR (processor MATCHES "x86_64|AMD64" AND pointer_size EQUAL 4))
    list(APPEND flags -msse2 -mfpmath=sse)
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_library(orvanet_fp INTERFACE)
  foreach(lang C CXX)
    orvanet_fp_options("${CMAKE_${lang}_COMPILER_ID}" "${CMAKE_SYSTEM_PROCESSOR}" "${CMAKE_SIZEOF_VOID_P}"
                       orvanet_fp_${lang})
    target_compile_options(orvanet_fp INTERFACE "$<$<COMPILE_LANGUAGE:${lang}>:${orvanet_fp_${lang}}>")
  endforeach()
endif()

# Packaging: install into a scratch prefix, then build and run two hosts
# against the installed files, one through find_package(Orvanet) and one
# through pkg-config (skipped when pkg-config is absent). Then the demo:
# a small run that must write its plot, bad command lines that must be
# refused with status 2, and plots that cannot be written (status 1).

set(orvanet_consume ${CMAKE_CURRENT_SOURCE_DIR}/packaging/consume.sh)
set(orvanet_scratch ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(orvanet_prefix ${orvanet_scratch}/prefix)
math(EXPR orvanet_next_major "${PROJECT_VERSION_MAJOR} + 1")
# The hosts are built with the same compiler and flags as this build, so that
# a sanitizer build links its instrumented library into instrumented hosts.
string(TOUPPER "${CMAKE_BUILD_TYPE}" orvanet_config_upper)
set(orvanet_host_args
  "cc=${CMAKE_C_COMPILER}"
  "cflags=${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${orvanet_config_upper}}"
  "ldflags=${CMAKE_EXE_LINKER_FLAGS}"
  "version=${PROJECT_VERSION}")

add_test(NAME packaging.install
  COMMAND bash ${orvanet_consume} install ${PROJECT_BINARY_DIR} ${orvanet_prefix} $<CONFIG> ${PROJECT_VERSION})
add_test(NAME packaging.find_package
  COMMAND bash ${orvanet_consume} find_package ${orvanet_prefix} ${orvanet_scratch}/find_package
    ${orvanet_host_args} "generator=${CMAKE_GENERATOR}" "next_major=${orvanet_next_major}")
add_test(NAME packaging.pkg_config
  COMMAND bash ${orvanet_consume} pkg-config ${orvanet_prefix} ${orvanet_scratch}/pkg_config
    ${orvanet_host_args})
set_tests_properties(packaging.install PROPERTIES FIXTURES_SETUP orvanet_installed)
set_tests_properties(packaging.find_package packaging.pkg_config PROPERTIES
  FIXTURES_REQUIRED orvanet_installed)
set_tests_properties(packaging.pkg_config PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(packaging.install packaging.find_package packaging.pkg_config PROPERTIES
  LABELS packaging)

if(TARGET orvanet-demo)
  set(orvanet_demo_test ${CMAKE_CURRENT_SOURCE_DIR}/packaging/demo_test.sh)
  add_test(NAME demo.run
    COMMAND bash ${orvanet_demo_test} run $<TARGET_FILE:orvanet-demo> ${orvanet_scratch}/demo_run)
  add_test(NAME demo.options
    COMMAND bash ${orvanet_demo_test} options $<TARGET_FILE:orvanet-demo> ${orvanet_scratch}/demo_options)
  add_test(NAME demo.plot
    COMMAND bash ${orvanet_demo_test} plot $<TARGET_FILE:orvanet-demo> ${orvanet_scratch}/demo_plot)
  set_tests_properties(demo.run demo.options demo.plot PROPERTIES LABELS demo)
endif()

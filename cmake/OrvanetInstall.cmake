# Installation: the two shared libraries with their soname links, their
# headers, a CMake package (find_package(Orvanet) gives the targets
# Orvanet::orvanet and Orvanet::orvanet_models), a pkg-config file for
# each library and the licence. Every version number comes from project()
# in the top-level CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(orvanet PROPERTIES PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/orvanet.h)

# The models library finds liborvanet beside itself wherever it is installed.
set_target_properties(orvanet_models PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS orvanet orvanet_models EXPORT OrvanetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ORVANET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvanet)
install(EXPORT OrvanetTargets
  NAMESPACE Orvanet::
  FILE OrvanetTargets.cmake
  DESTINATION ${ORVANET_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/OrvanetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrvanetConfig.cmake
  INSTALL_DESTINATION ${ORVANET_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/OrvanetConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/OrvanetConfig.cmake
  ${PROJECT_BINARY_DIR}/OrvanetConfigVersion.cmake
  DESTINATION ${ORVANET_CMAKE_DIR})

# pkg-config: the file names the prefix that is in effect when installing
# (cmake --install --prefix DIR overrides the configured one), so it is
# written at install time, then installed like any other file.
foreach(pc orvanet orvanet_models)
  set(ORVANET_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in)
  set(ORVANET_PC_FILE ${PROJECT_BINARY_DIR}/${pc}.pc)
  install(CODE "
    set(ORVANET_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ORVANET_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    if(NOT IS_ABSOLUTE \"\${ORVANET_PC_LIBDIR}\")
      set(ORVANET_PC_LIBDIR \"\\\${exec_prefix}/\${ORVANET_PC_LIBDIR}\")
    endif()
    if(NOT IS_ABSOLUTE \"\${ORVANET_PC_INCLUDEDIR}\")
      set(ORVANET_PC_INCLUDEDIR \"\\\${prefix}/\${ORVANET_PC_INCLUDEDIR}\")
    endif()
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${ORVANET_PC_TEMPLATE}\" \"${ORVANET_PC_FILE}\" @ONLY)
  ")
  install(FILES ${ORVANET_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

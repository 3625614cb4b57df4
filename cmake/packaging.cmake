# What hosts consume: the public header as a CMake package (ztsock::headers
# with the module's path) and a pkg-config file, the tool's manual page,
# and a Debian package of it all through CPack (`cpack -G DEB` in the build
# folder, or scripts/package.sh).
include(CMakePackageConfigHelpers)

set(ZT_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/ztsock)
set(ZT_MODULE_FILE ztsock32${CMAKE_SHARED_MODULE_SUFFIX})
set(ZT_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ztsock)
set(ZT_PC_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

add_library(ztsock_headers INTERFACE)
add_library(ztsock::headers ALIAS ztsock_headers)
target_include_directories(ztsock_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(ztsock_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS ztsock_headers EXPORT ztsockTargets)
install(EXPORT ztsockTargets NAMESPACE ztsock::
  DESTINATION ${ZT_CMAKE_INSTALL_DIR})

configure_package_config_file(cmake/ztsockConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ztsockConfig.cmake
  INSTALL_DESTINATION ${ZT_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR ZT_MODULE_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ztsockConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ztsockConfig.cmake
  ${PROJECT_BINARY_DIR}/ztsockConfigVersion.cmake
  DESTINATION ${ZT_CMAKE_INSTALL_DIR})

# The prefix as seen from the .pc file's own folder, so that the file holds
# wherever the tree is installed (a temporary prefix, DESTDIR, the package).
file(RELATIVE_PATH ZT_PC_PREFIX_FROM_PCDIR
  ${CMAKE_INSTALL_PREFIX}/${ZT_PC_INSTALL_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZT_PC_PREFIX_FROM_PCDIR "${ZT_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/ztsock.pc.in ${PROJECT_BINARY_DIR}/ztsock.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ztsock.pc DESTINATION ${ZT_PC_INSTALL_DIR})

# The manual page is kept in the tree (tests check that it matches the
# tool's --help texts), so it installs without running the tool.
install(FILES docs/ztsock.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME ztsock)
set(CPACK_PACKAGE_VENDOR "ztsock32 developers")
set(CPACK_PACKAGE_CONTACT "ztsock32 developers <ztsock32@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "socket interface driver module for instrument I/O hosts, and the ztsock tool")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "The ztsock32 driver module that instrument I/O hosts load for socket\n"
  "(TCP/IP) interfaces, its public C header with a CMake package and a\n"
  "pkg-config file, the ztsock command-line tool and the scripted\n"
  "instrument ztsock-sim.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries the programs link (libstdc++, libedit, ...) as found by
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(cmake/debian_package.cmake)
include(CPack)
